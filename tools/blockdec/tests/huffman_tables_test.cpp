/*
 * Checks the Huffman tables that init_huff_tables builds, and the fixture rebuilds them before
 * each test because every check reads them. The tests cover the node count of each of the four
 * trees, the code-length counts and the distinct symbols of each list, and a few exact code
 * strings. The last test feeds every 16-bit prefix to the fast decode_dc and decode_ac through a
 * bit_reader, and to the reference decoders, and requires the same result and the same bit
 * position from both.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "../bit_reader.h"
#include "../block_decoder.h"
#include "../huffman_tables.h"
#include "reference_decoder.h"
#include "test_encoder.h"

namespace {

// Builds the string from the top bit of the len-bit code down, so code 6 with len 3 gives "110".
std::string code_of(int table, int symbol) {
    uint32_t code;
    int len;
    huff_code(table, symbol, code, len);
    std::string s;
    for (int i = len - 1; i >= 0; i--) s += ((code >> i) & 1) ? '1' : '0';
    return s;
}

class HuffmanTables : public ::testing::Test {
protected:
    void SetUp() override { init_huff_tables(); }
};

TEST_F(HuffmanTables, TreesHaveTheExpectedShape) {
    EXPECT_EQ(huff_tables(HUFF_CHROMA_DC).node_count, 24);
    EXPECT_EQ(huff_tables(HUFF_LUMA_DC).node_count, 24);
    EXPECT_EQ(huff_tables(HUFF_CHROMA_AC).node_count, 324);
    EXPECT_EQ(huff_tables(HUFF_LUMA_AC).node_count, 324);
    // Exactly the all-ones code of the longest length is missing, and every
    // symbol appears once.
    for (int id = 0; id < 4; id++) {
        const huff_list& list = huff_table_list(id);
        double kraft = 0;
        int longest = 0, total = 0;
        // bits[l - 1] counts the codes of length l, and each one uses 2^-l of the code space. With
        // a longest length of 16, the sum must come to 1 - 1/65536.
        for (int l = 1; l <= 16; l++) {
            kraft += list.bits[l - 1] / double(1 << l);
            total += list.bits[l - 1];
            if (list.bits[l - 1]) longest = l;
        }
        EXPECT_EQ(total, list.count);
        EXPECT_DOUBLE_EQ(kraft, 1.0 - 1.0 / (1 << longest)) << "table " << id;
        std::set<int> symbols(list.values, list.values + list.count);
        EXPECT_EQ((int)symbols.size(), list.count);
    }
    // AC symbols put the run in the high nibble and the size in the low one, so run 15 with size
    // 10 is 0xFA.
    for (int id : {HUFF_LUMA_AC, HUFF_CHROMA_AC}) {
        const huff_list& list = huff_table_list(id);
        std::set<int> symbols(list.values, list.values + list.count);
        EXPECT_TRUE(symbols.count(0x00) && symbols.count(0xF0));
        for (int r = 0; r < 16; r++)
            for (int s = 1; s <= 10; s++) EXPECT_TRUE(symbols.count(r << 4 | s)) << r << "/" << s;
    }
}

TEST_F(HuffmanTables, WellKnownCodes) {
    EXPECT_EQ(code_of(HUFF_LUMA_DC, 0), "00");
    EXPECT_EQ(code_of(HUFF_LUMA_DC, 5), "110");
    EXPECT_EQ(code_of(HUFF_LUMA_DC, 11), "111111110");
    EXPECT_EQ(code_of(HUFF_CHROMA_DC, 0), "00");
    EXPECT_EQ(code_of(HUFF_CHROMA_DC, 11), "11111111110");
    EXPECT_EQ(code_of(HUFF_LUMA_AC, 0x00), "1010");
    EXPECT_EQ(code_of(HUFF_LUMA_AC, 0x01), "00");
    EXPECT_EQ(code_of(HUFF_LUMA_AC, 0xF0), "11111111001");
    EXPECT_EQ(code_of(HUFF_LUMA_AC, 0xFA), "1111111111111110");
    EXPECT_EQ(code_of(HUFF_CHROMA_AC, 0x00), "00");
    EXPECT_EQ(code_of(HUFF_CHROMA_AC, 0x01), "01");
    EXPECT_EQ(code_of(HUFF_CHROMA_AC, 0xF0), "1111111010");
}

// The lookahead tables and the tree must agree on every 16-bit prefix, for
// the symbol, its value and the bits consumed, including invalid codes.
TEST_F(HuffmanTables, FastDecodingMatchesTreeWalkOnEveryPrefix) {
    alignas(8) uint8_t buf[64];
    for (int id = 0; id < 4; id++) {
        const huff_table& t = huff_tables(id);
        for (uint32_t prefix = 0; prefix < 65536; prefix++) {
            memset(buf, 0, sizeof buf);
            // The prefix goes into the first two bytes, high byte first, which is the order the
            // decoders read bits in.
            buf[0] = (uint8_t)(prefix >> 8);
            buf[1] = (uint8_t)prefix;
            buf[2] = (uint8_t)(prefix * 7 + 3);  // value bits past 16 matter too
            buf[3] = (uint8_t)(prefix * 13);
            bit_reader fast;
            bit_reader_init(fast, buf, buf + 16);
            ref_reader ref = {buf, 0, 0, 16};
            // Table ids 0 and 1 are decoded as DC tables, and ids 2 and 3 as AC tables.
            if (id < 2) {
                int32_t a = decode_dc(fast, t), b = ref_decode_dc(ref, t);
                ASSERT_EQ(a, b) << id << " " << prefix;
            } else {
                // Both values start equal, so a path that leaves its value unset can only match
                // the other if that one leaves it unset too.
                int32_t va = 12345, vb = 12345;
                int ra = decode_ac(fast, t, va), rb = ref_decode_ac(ref, t, vb);
                ASSERT_EQ(ra, rb) << id << " " << prefix;
                ASSERT_EQ(va, vb) << id << " " << prefix;
            }
            // The fast reader reports bits, and the reference keeps a byte offset plus a bit
            // offset, so p = 1 and b = 3 must equal 11 bits.
            ASSERT_EQ(bit_reader_position_bits(fast), ref.p * 8 + ref.b) << id << " " << prefix;
        }
    }
}

}  // namespace
