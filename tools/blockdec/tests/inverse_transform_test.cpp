#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <random>

#include "../inverse_transform.h"
#include "reference_decoder.h"

namespace {

class InverseTransform : public ::testing::Test {
protected:
    void SetUp() override { init_inverse_transform(); }
};

TEST_F(InverseTransform, MagnitudesAreTruncatedProducts) {
    const double pi = 3.14159265358979323846;
    const double f4[3] = {1 / sqrt(2.0), cos(pi / 8), cos(3 * pi / 8)};
    const double f8[7] = {1 / sqrt(2.0), cos(pi / 8),      cos(3 * pi / 8), cos(pi / 16),
                          cos(3 * pi / 16), cos(5 * pi / 16), cos(7 * pi / 16)};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 7; j++) {
            double exact = 46336 * f4[i] * f8[j];
            EXPECT_EQ(transform_magnitude[i][j], (int32_t)floor(exact + 1e-9)) << i << "," << j;
        }
    // The basis the fast kernels are built from, against floating cosines.
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 8; x++)
            for (int v = 0; v < 4; v++)
                for (int u = 0; u < 8; u++)
                    ASSERT_EQ(transform_basis(y, x, v, u), ref_basis(y, x, v, u))
                        << y << x << v << u;
}

// The fused decoder stores one kernel per coefficient (rows 0 and 1, x =
// 0..3) and derives the other 24 samples by these two mirror rules, which
// must hold exactly for the truncated integers, not just for the cosines.
TEST_F(InverseTransform, BasisMirrorsBySignOfParity) {
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 8; x++)
            for (int v = 0; v < 4; v++)
                for (int u = 0; u < 8; u++) {
                    const int32_t k = transform_basis(y, x, v, u);
                    ASSERT_EQ(transform_basis(y, 7 - x, v, u), u % 2 ? -k : k) << y << x << v << u;
                    ASSERT_EQ(transform_basis(3 - y, x, v, u), v % 2 ? -k : k) << y << x << v << u;
                }
}

void expect_kernels_match(const int32_t m[32], const char* what) {
    uint8_t want[32];
    ref_transform(m, want);
    uint8_t got[4 * 13];
    inverse_transform_fn kernels[2] = {inverse_transform_scalar, inverse_transform_avx2};
    for (int i = 0; i < (cpu_has_avx2() ? 2 : 1); i++) {
        memset(got, 0xEE, sizeof got);
        kernels[i](m, got, 13);  // an odd stride: rows land where they should
        for (int y = 0; y < 4; y++) {
            for (int x = 0; x < 8; x++)
                ASSERT_EQ(got[y * 13 + x], want[y * 8 + x])
                    << what << " kernel " << i << " at " << y << "," << x;
            for (int x = 8; x < 13 && y < 3; x++) ASSERT_EQ(got[y * 13 + x], 0xEE);
        }
    }
}

TEST_F(InverseTransform, KernelsEqualTheFullSum) {
    std::mt19937 rng(7);
    int32_t m[32];
    // Every single coefficient alone, at several magnitudes and signs.
    for (int pos = 0; pos < 32; pos++)
        for (int32_t val : {1, -1, 37, -500, 1023 * 256, -2047 * 256, 100000, INT32_MIN}) {
            memset(m, 0, sizeof m);
            m[pos] = val;
            expect_kernels_match(m, "single");
        }
    // Realistic dense blocks, blocks with only some rows, and full-range
    // values whose sums wrap in 32 bits.
    // Values around the 16-bit limits, where the fast path must hand over.
    const int32_t edges[] = {-32769, -32768, -32767, -16384, 0, 16383, 16384, 32767, 32768};
    for (int iter = 0; iter < 4000; iter++) {
        int mode = iter % 5;
        for (int i = 0; i < 32; i++) {
            switch (mode) {
            case 0: m[i] = (int32_t)(rng() % 801) - 400; break;
            case 1: m[i] = (i / 8 == 1 || i / 8 == 3) ? 0 : (int32_t)(rng() % 4001) - 2000; break;
            case 2: m[i] = (rng() % 5 == 0) ? (int32_t)(rng() % 20001) - 10000 : 0; break;
            case 3: m[i] = (int32_t)rng(); break;
            default: m[i] = (rng() % 3 == 0) ? edges[rng() % 9] : 0; break;
            }
        }
        expect_kernels_match(m, "random");
    }
}

// The term-by-term sum for sparse blocks, in every variant, against the full
// sum over the same matrix. Terms come in decoding order, which is not matrix
// order, and a zero-valued term (a halved 1) must be harmless.
TEST_F(InverseTransform, TermSumsEqualTheFullSum) {
    std::mt19937 rng(11);
    inverse_transform_terms_fn kernels[2] = {inverse_transform_terms_scalar,
                                             inverse_transform_terms_avx2};
    const int32_t extremes[] = {INT32_MIN, INT32_MAX, -2047 * 256, 1023 * 256, 0, 1, -1};
    for (int iter = 0; iter < 6000; iter++) {
        int32_t m[32] = {0};
        uint8_t pos[32];
        int32_t val[32];
        int n = 1 + (int)(rng() % (iter % 3 == 0 ? 31 : SPARSE_TERMS_MAX));
        // Distinct AC positions in a shuffled order.
        uint8_t order[31];
        for (int i = 0; i < 31; i++) order[i] = (uint8_t)(i + 1);
        std::shuffle(order, order + 31, rng);
        m[0] = iter % 7 == 0 ? extremes[rng() % 7] : (int32_t)(rng() % 4001) - 2000;
        for (int i = 0; i < n; i++) {
            pos[i] = order[i];
            val[i] = iter % 5 == 0 ? extremes[rng() % 7] : (int32_t)(rng() % 1601) - 800;
            m[pos[i]] = val[i];
        }
        uint8_t want[32];
        ref_transform(m, want);
        for (int k = 0; k < (cpu_has_avx2() ? 2 : 1); k++) {
            uint8_t got[4 * 11];
            memset(got, 0xEE, sizeof got);
            kernels[k](m[0], pos, val, n, got, 11);
            for (int y = 0; y < 4; y++) {
                for (int x = 0; x < 8; x++)
                    ASSERT_EQ(got[y * 11 + x], want[y * 8 + x])
                        << "kernel " << k << " iter " << iter << " at " << y << "," << x;
                for (int x = 8; x < 11 && y < 3; x++) ASSERT_EQ(got[y * 11 + x], 0xEE);
            }
        }
    }
}

TEST_F(InverseTransform, DcOnlyBlocksUseTheExactFormula) {
    uint8_t got[32], want[32];
    int32_t m[32] = {0};
    inverse_transform_dc(100, got, 8);
    for (int i = 0; i < 32; i++) EXPECT_EQ(got[i], 145);
    inverse_transform_dc(-1000, got, 8);
    for (int i = 0; i < 32; i++) EXPECT_EQ(got[i], 0);
    inverse_transform_dc(0, got, 8);
    for (int i = 0; i < 32; i++) EXPECT_EQ(got[i], 128);
    // Sweep across both clamp edges, plus values where the product wraps.
    std::vector<int32_t> values;
    for (int32_t v = -800; v <= 800; v++) values.push_back(v);
    for (int32_t v : {92681, 92682, -92682, 185363, 1 << 20, INT32_MAX, INT32_MIN})
        values.push_back(v);
    for (int32_t v : values) {
        m[0] = v;
        ref_transform(m, want);
        inverse_transform_dc(v, got, 8);
        ASSERT_EQ(memcmp(got, want, 32), 0) << v;
    }
}

}  // namespace
