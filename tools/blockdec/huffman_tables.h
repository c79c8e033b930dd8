// Code trees and lookup tables of the four typical Huffman tables used by
// the block coder (luma/chroma DC and AC), built once from their BITS/HUFFVAL
// lists.
#pragma once
#include <stdint.h>

struct huff_node {
    int16_t child[2];    // node index for a 0 / 1 bit, -1 for none
    int8_t code_length;  // -1 for an inner node, else the code's length
    uint8_t extra_bits;  // value bits after the code (DC category, AC size)
    int8_t run;          // AC: zero run, 16 for sixteen zeros, -1 for end of block
};

// A code/value list as printed in the standard: BITS[i] codes of length i+1,
// then the symbols in code order.
struct huff_list {
    uint8_t bits[16];
    const uint8_t* values;
    int count;
};

enum huff_table_id { HUFF_LUMA_DC = 0, HUFF_CHROMA_DC = 1, HUFF_LUMA_AC = 2, HUFF_CHROMA_AC = 3 };

const huff_list& huff_table_list(int id);

// Bits looked up at once; longer codes fall back to the tree walk.
const int HUFF_LOOKAHEAD = 10;

enum huff_lut_kind : uint8_t {
    HUFF_LUT_SLOW = 0,   // long or invalid code: walk the tree
    HUFF_LUT_FULL = 1,   // code and value bits both inside the lookahead
    HUFF_LUT_CODE = 2,   // code inside, value bits must still be read
};

struct huff_lut_entry {
    int16_t value;   // FULL: the decoded value
    uint8_t bits;    // FULL: code + value bits; CODE: code bits
    uint8_t extra;   // CODE: value bits to read
    int8_t run;      // leaf run field (DC: 0)
    uint8_t kind;
    uint8_t pad[2];
};

struct huff_table {
    huff_node nodes[324];
    int node_count;
    huff_lut_entry lut[1 << HUFF_LOOKAHEAD];
};

// Builds all four tables; idempotent. Must run before huff_tables() is used.
void init_huff_tables();
extern huff_table huff_table_storage[4];
inline const huff_table& huff_tables(int id) { return huff_table_storage[id]; }

// The T.81 EXTEND rule for s value bits read as the unsigned number v.
inline int32_t huff_extend(uint32_t v, int s) {
    if (s == 0) return 0;
    return (v >> (s - 1)) ? (int32_t)v : (int32_t)v - (int32_t)((1u << s) - 1);
}
