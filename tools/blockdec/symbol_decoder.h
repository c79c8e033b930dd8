// One Huffman-coded symbol through the lookup table, with the tree for
// codes longer than the lookahead, and the DC and AC rules for invalid
// codes. Shared by the block decoders.
#pragma once
#include <stdint.h>

#include "bit_reader.h"
#include "huffman_tables.h"

// Tree walk over a 32-bit window for codes the lookahead cannot resolve.
// Returns the leaf's node index, or -1 for an invalid code.
inline int walk_tree(const huff_table& t, uint32_t w) {
    int node = 0;
    for (int i = 0; i < 16; i++) {
        int c = t.nodes[node].child[w >> 31];
        if (c < 0) return -1;
        if (t.nodes[c].code_length != -1) return c;
        w <<= 1;
        node = c;
    }
    return -1;
}

// What the tree walk found: the value, the run and the bits used.
struct long_code {
    int32_t value;
    int16_t run;
    uint16_t used;
};

// Codes longer than the lookahead: the tree walk, and the rules for an
// invalid code (one bit skipped; DC: difference 0; AC: end of block). Rare,
// so kept out of line; it takes the bits by value so that the caller's
// reader stays in registers. buf holds at least 32 valid bits.
template <bool ac>
__attribute__((noinline)) long_code long_symbol(uint64_t buf, const huff_table& t) {
    const uint32_t w = (uint32_t)(buf >> 32);
    const int leaf = walk_tree(t, w);
    if (leaf < 0) return long_code{0, (int16_t)(ac ? -1 : 0), 1};
    const huff_node& n = t.nodes[leaf];
    const int s = n.extra_bits;
    const uint32_t v = s ? (w << n.code_length) >> (32 - s) : 0;
    return long_code{huff_extend(v, s), n.run, (uint16_t)(n.code_length + s)};
}

// One symbol: returns the leaf run (DC: 0; end of block -1, sixteen zeros
// 16) and always writes value (0 for symbols without value bits).
// Always inlined: a call would take the reader's address and pin it to
// memory for the whole block loop around it.
template <bool unchecked, bool ac>
__attribute__((always_inline)) inline int decode_symbol(bit_reader& r, const huff_table& t, int32_t& value) {
    if (unchecked)
        bit_reader_fill_unchecked(r);
    else
        bit_reader_fill(r);
    const huff_lut_entry& e = t.lut[r.buf >> (64 - HUFF_LOOKAHEAD)];
    if (__builtin_expect(e.kind == HUFF_LUT_FULL, 1)) {
        bit_reader_skip(r, e.bits);
        value = e.value;
        return e.run;
    }
    if (e.kind == HUFF_LUT_CODE) {
        bit_reader_skip(r, e.bits);
        uint32_t v = (uint32_t)(r.buf >> (64 - e.extra));
        bit_reader_skip(r, e.extra);
        value = huff_extend(v, e.extra);
        return e.run;
    }
    const long_code lc = long_symbol<ac>(r.buf, t);
    bit_reader_skip(r, lc.used);
    value = lc.value;
    return lc.run;
}

template <bool unchecked = false>
__attribute__((always_inline)) inline int32_t dc_symbol(bit_reader& r, const huff_table& t) {
    int32_t value;
    decode_symbol<unchecked, false>(r, t, value);
    return value;
}

// The value is written only for symbols that carry one (run 0..15).
template <bool unchecked = false>
__attribute__((always_inline)) inline int ac_symbol(bit_reader& r, const huff_table& t, int32_t& value) {
    int32_t v;
    const int run = decode_symbol<unchecked, true>(r, t, v);
    if (run >= 0 && run < 16) value = v;
    return run;
}
