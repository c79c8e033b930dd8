#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "../bit_reader.h"
#include "../block_decoder.h"
#include "../huffman_tables.h"
#include "../inverse_transform.h"
#include "reference_decoder.h"
#include "test_encoder.h"

namespace {

struct stream {
    bit_writer w;
    void sym(int table, int symbol) {
        uint32_t code;
        int len;
        huff_code(table, symbol, code, len);
        ASSERT_GT(len, 0);
        w.put(code, len);
    }
    void bits(uint32_t v, int n) { w.put(v, n); }
};

// Decodes one block from the written bits; returns coefficients in scan
// order (dequantised) and the bits consumed.
struct decoded {
    int32_t c[32];
    int64_t bits;
    bool any_ac;
};

decoded decode(stream& s, int chroma, int32_t& pred, const uint8_t tables[64], int skip = 0) {
    s.w.flush();
    std::vector<uint8_t> buf = s.w.bytes;
    size_t e = buf.size();
    buf.resize(e + BIT_READER_TAIL + 8, 0);
    bit_reader r;
    bit_reader_init(r, buf.data(), buf.data() + e);
    bit_reader_fill(r);
    bit_reader_skip(r, skip);
    block_quant q;
    block_quant_init(q, tables);
    int32_t m[32];
    decoded d;
    d.any_ac = decode_coefficients(r, pred, chroma, q, m);
    for (int k = 0; k < 32; k++) d.c[k] = m[scan_to_matrix[k]];
    d.bits = bit_reader_position_bits(r) - skip;
    return d;
}

class BlockDecoder : public ::testing::Test {
protected:
    void SetUp() override {
        init_huff_tables();
        init_inverse_transform();
        memset(unit, 0, sizeof unit);  // every multiplier 1
    }
    uint8_t unit[64];
};

TEST_F(BlockDecoder, EndOfBlockAtFirstPositionAndDcPrediction) {
    stream s;
    s.sym(HUFF_CHROMA_DC, 0);
    s.sym(HUFF_CHROMA_AC, 0x00);
    int32_t pred = 0;
    decoded d = decode(s, 1, pred, unit);
    EXPECT_FALSE(d.any_ac);
    EXPECT_EQ(d.bits, 4);
    for (int k = 0; k < 32; k++) EXPECT_EQ(d.c[k], 0);
    uint8_t out[32];
    inverse_transform_dc(d.c[0], out, 8);
    for (int i = 0; i < 32; i++) EXPECT_EQ(out[i], 128);

    // Prediction keeps the level, not the dequantised value: diffs 5 and -2
    // give levels 5 and 3, multiplied by 2 only in the coefficient.
    uint8_t tables[64] = {0};
    tables[0] = 1;
    stream a;
    a.sym(HUFF_LUMA_DC, 3);
    a.bits(5, 3);
    a.sym(HUFF_LUMA_AC, 0x00);
    pred = 0;
    d = decode(a, 0, pred, tables);
    EXPECT_EQ(d.c[0], 10);
    EXPECT_EQ(pred, 5);
    stream b;
    b.sym(HUFF_LUMA_DC, 2);
    b.bits(1, 2);  // 01 -> -2
    b.sym(HUFF_LUMA_AC, 0x00);
    d = decode(b, 0, pred, tables);
    EXPECT_EQ(d.c[0], 6);
    EXPECT_EQ(pred, 3);
}

TEST_F(BlockDecoder, RunsAndSixteenZerosNearTheLastPosition) {
    for (int variant = 0; variant < 4; variant++) {
        stream s;
        s.sym(HUFF_CHROMA_DC, 0);
        for (int k = 1; k < 20; k++) {  // positions 1..19 = +1
            s.sym(HUFF_CHROMA_AC, 0x01);
            s.bits(1, 1);
        }
        int32_t want[32] = {0};
        for (int k = 1; k < 20; k++) want[k] = 1;
        if (variant == 0) {  // run of 15 at k = 20: value lands at 31
            s.sym(HUFF_CHROMA_AC, 0xF3);
            s.bits(7, 3);
            want[31] = 7;
        } else if (variant == 1) {  // sixteen zeros at k = 20: fills to 31
            s.sym(HUFF_CHROMA_AC, 0xF0);
        } else if (variant == 2) {  // run of 11 at k = 20: exactly position 31
            s.sym(HUFF_CHROMA_AC, 0xB2);
            s.bits(0, 2);  // -3
            want[31] = -3;
        } else {  // run of 3 at k = 20: lands at 23, the block goes on
            s.sym(HUFF_CHROMA_AC, 0x31);
            s.bits(0, 1);
            want[23] = -1;
        }
        // After k passes 31 one more symbol is read and thrown away; a
        // value-carrying symbol shows that it is not stored.
        s.sym(HUFF_CHROMA_AC, variant == 3 ? 0x00 : 0x05);
        if (variant != 3) s.bits(31, 5);
        size_t expect_bits = s.w.bit_count();
        s.sym(HUFF_CHROMA_AC, 0x01);  // next block's data must stay unread
        s.bits(1, 1);
        int32_t pred = 0;
        decoded d = decode(s, 1, pred, unit);
        EXPECT_EQ(d.bits, (int64_t)expect_bits) << "variant " << variant;
        for (int k = 0; k < 32; k++) EXPECT_EQ(d.c[k], want[k]) << "variant " << variant << " k " << k;
    }
    // Sixteen zeros at k = 16 reach 32 exactly, also followed by one read.
    stream s;
    s.sym(HUFF_CHROMA_DC, 0);
    for (int k = 1; k < 16; k++) {
        s.sym(HUFF_CHROMA_AC, 0x01);
        s.bits(0, 1);
    }
    s.sym(HUFF_CHROMA_AC, 0xF0);
    s.sym(HUFF_CHROMA_AC, 0x00);
    size_t expect_bits = s.w.bit_count();
    int32_t pred = 0;
    decoded d = decode(s, 1, pred, unit);
    EXPECT_EQ(d.bits, (int64_t)expect_bits);
    for (int k = 1; k < 16; k++) EXPECT_EQ(d.c[k], -1);
    for (int k = 16; k < 32; k++) EXPECT_EQ(d.c[k], 0);
}

TEST_F(BlockDecoder, ExtendRuleAndLumaHalving) {
    // Values: s=3 bits 000 -> -7, 101 -> 5, 010 -> -5; s=1 bits 0 -> -1, 1 -> 1;
    // s=10 bits 1000000000 -> 512, 0000000000 -> -1023.
    struct { int s; uint32_t bits; int32_t value; } cases[] = {
        {3, 0, -7}, {3, 5, 5}, {3, 2, -5}, {1, 0, -1}, {1, 1, 1}, {10, 512, 512}, {10, 0, -1023}};
    stream s;
    s.sym(HUFF_CHROMA_DC, 11);
    s.bits(0x7FF, 11);  // DC category 11: 2047
    for (auto& c : cases) {
        s.sym(HUFF_CHROMA_AC, c.s);
        s.bits(c.bits, c.s);
    }
    s.sym(HUFF_CHROMA_AC, 0x00);
    int32_t pred = 0;
    decoded d = decode(s, 1, pred, unit);
    EXPECT_EQ(d.c[0], 2047);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) EXPECT_EQ(d.c[1 + i], cases[i].value);

    // Luma position 1: 3 with table byte 1 (x2, halved) stays 3; -3 with
    // byte 0 (x1, halved toward minus infinity) becomes -2. Chroma: no halving.
    for (int variant = 0; variant < 3; variant++) {
        uint8_t tables[64] = {0};
        tables[1] = variant == 0 ? 1 : 0;
        stream t;
        int chroma = variant == 2;
        t.sym(chroma ? HUFF_CHROMA_DC : HUFF_LUMA_DC, 0);
        t.sym(chroma ? HUFF_CHROMA_AC : HUFF_LUMA_AC, 0x02);
        t.bits(variant == 0 ? 3 : 0, 2);
        t.sym(chroma ? HUFF_CHROMA_AC : HUFF_LUMA_AC, 0x00);
        pred = 0;
        d = decode(t, chroma, pred, tables);
        EXPECT_EQ(d.c[1], variant == 0 ? 3 : variant == 1 ? -2 : -3) << variant;
    }
}

TEST_F(BlockDecoder, InvalidCodes) {
    // Nine ones are no luma DC code: value 0, one bit consumed.
    std::vector<uint8_t> buf = {0xFF, 0xC0, 0, 0};
    buf.resize(64, 0);
    bit_reader r;
    bit_reader_init(r, buf.data(), buf.data() + 4);
    EXPECT_EQ(decode_dc(r, huff_tables(HUFF_LUMA_DC)), 0);
    EXPECT_EQ(bit_reader_position_bits(r), 1);
    // Sixteen ones are no AC code: end of block after one bit (our choice).
    buf[0] = buf[1] = 0xFF;
    buf[2] = 0x80;
    bit_reader_init(r, buf.data(), buf.data() + 4);
    int32_t v = 99;
    EXPECT_EQ(decode_ac(r, huff_tables(HUFF_LUMA_AC), v), -1);
    EXPECT_EQ(v, 99);
    EXPECT_EQ(bit_reader_position_bits(r), 1);
}

TEST_F(BlockDecoder, BlocksStartingMidByteDecodeAlike) {
    std::mt19937 rng(3);
    uint8_t tables[64];
    for (auto& t : tables) t = (uint8_t)(rng() % 8);
    for (int trial = 0; trial < 200; trial++) {
        int32_t c[32] = {0};
        c[0] = (int32_t)(rng() % 200) - 100;
        for (int k = 1; k < 32; k++)
            if (rng() % 3 == 0) c[k] = (int32_t)(rng() % 61) - 30;
        int chroma = trial & 1;
        int skip = (int)(rng() % 8);
        stream aligned, shifted;
        int32_t p1 = 0, p2 = 0;
        encode_block(aligned.w, c, chroma, p1);
        shifted.bits(0x55, skip);
        encode_block(shifted.w, c, chroma, p2);
        size_t bits = aligned.w.bit_count();
        int32_t pa = 0, pb = 0;
        decoded a = decode(aligned, chroma, pa, tables);
        decoded b = decode(shifted, chroma, pb, tables, skip);
        EXPECT_EQ(a.bits, (int64_t)bits);
        EXPECT_EQ(b.bits, (int64_t)bits);
        EXPECT_EQ(pa, c[0]);
        EXPECT_EQ(memcmp(a.c, b.c, sizeof a.c), 0) << trial;
    }
}

// Blocks of nearly the largest size ending at and shortly before the end of
// the data, at every bit alignment, then blocks decoded from the zero bits
// past it while src_buf holds stale bytes beyond the zeroed tail: the
// decoder must read zeros there exactly as the model does.
TEST_F(BlockDecoder, LargestBlocksAtTheEndReadOnlyZerosPastIt) {
    int mismatches = 0;
    for (int filler = 0; filler < 16; filler++)
        for (int extra = 0; extra < 40; extra++) {
            stream s;
            s.bits(0x5555, filler);
            s.sym(HUFF_LUMA_DC, 11);
            s.bits(0x7FF, 11);
            for (int i = 0; i < 32; i++) {  // 31 values, then the one read and dropped
                s.sym(HUFF_LUMA_AC, 0x0A);
                s.bits(0x3FF, 10);
            }
            s.w.flush();
            std::vector<uint8_t> buf = s.w.bytes;
            buf.resize(buf.size() + (size_t)extra, 0);
            const size_t e = buf.size();
            buf.resize(e + BIT_READER_TAIL, 0);
            buf.resize(e + BIT_READER_TAIL + 64, 0xFF);  // stale bytes of src_buf
            bit_reader r;
            bit_reader_init(r, buf.data(), buf.data() + e);
            bit_reader_fill(r);
            bit_reader_skip(r, filler);
            ref_reader ref = {buf.data(), filler / 8, filler % 8, (int32_t)e};
            block_quant q;
            block_quant_init(q, unit);
            int32_t pred = 0, ref_pred = 0;
            for (int block = 0; block < 5; block++) {
                int32_t m[32], c[32], want[32];
                decode_coefficients(r, pred, 0, q, m);
                ref_decode_coefficients(ref, 0, ref_pred, c);
                ref_dequantise(c, 0, unit, want);
                if (memcmp(m, want, sizeof m) != 0 ||
                    bit_reader_position_bits(r) != (int64_t)ref.p * 8 + ref.b)
                    mismatches++;
            }
        }
    EXPECT_EQ(mismatches, 0);
}

// The reader over payload + zeroed tail equals the literal window with its
// limit cases at every byte and bit position around the limit.
TEST_F(BlockDecoder, WindowAroundTheLimit) {
    std::mt19937 rng(11);
    const int32_t limit = 40;
    std::vector<uint8_t> buf(limit + BIT_READER_TAIL + 8, 0);
    for (int32_t i = 0; i < limit; i++) buf[i] = (uint8_t)(rng() | 1);
    for (int32_t p = limit - 6; p <= limit + 2; p++)
        for (int b = 0; b < 8; b++) {
            bit_reader r;
            bit_reader_init(r, buf.data(), buf.data() + limit);
            for (int i = 0; i < p; i++) {
                bit_reader_fill(r);
                bit_reader_skip(r, 8);
            }
            bit_reader_fill(r);
            bit_reader_skip(r, b);
            bit_reader_fill(r);
            ref_reader ref = {buf.data(), p, b, limit};
            EXPECT_EQ((uint32_t)(r.buf >> 32), ref_window(ref)) << p << "/" << b;
        }
    // Far past the limit everything reads as zero and positions keep counting.
    bit_reader r;
    bit_reader_init(r, buf.data(), buf.data() + limit);
    for (int i = 0; i < 1000; i++) {
        bit_reader_fill(r);
        bit_reader_skip(r, 27);
    }
    bit_reader_fill(r);
    EXPECT_EQ(r.buf >> 32, 0u);
    EXPECT_EQ(bit_reader_position_bits(r), 27000);
}

}  // namespace
