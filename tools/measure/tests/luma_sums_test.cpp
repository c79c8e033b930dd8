// The vectorised, piecewise sums must give exactly the doubles of the plain
// loops in plane order, including for full 16-bit words where float squares
// round and the order of additions can matter.
#include <gtest/gtest.h>

#include <stdint.h>

#include <random>
#include <vector>

#include "luma_kernels.h"
#include "luma_sums.h"

namespace {

std::vector<uint8_t> RandomBytes(size_t n, std::mt19937& rng)
{
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = (uint8_t)rng();
    return v;
}

std::vector<uint16_t> RandomWords(size_t n, uint32_t limit, std::mt19937& rng)
{
    std::vector<uint16_t> v(n);
    for (auto& w : v)
        w = (uint16_t)(rng() % (limit + 1));
    return v;
}

// Sums fed in pieces of the given length, as the reader does.
double PiecewiseSsd(const void* a, const void* b, size_t n, int bytes, size_t piece)
{
    plane_sums sums = {};
    for (size_t done = 0; done < n; done += piece) {
        const size_t len = n - done < piece ? n - done : piece;
        add_squared_differences(&sums, (const char*)a + done * bytes, (const char*)b + done * bytes, len,
                                bytes);
    }
    return sums.squares;
}

plane_sums PiecewiseSamples(const void* a, size_t n, int bytes, size_t piece)
{
    plane_sums sums = {};
    for (size_t done = 0; done < n; done += piece) {
        const size_t len = n - done < piece ? n - done : piece;
        add_samples(&sums, (const char*)a + done * bytes, len, bytes, true);
    }
    return sums;
}

// Sizes around the vector widths and the integer block lengths.
const size_t kSizes[] = {0, 1, 7, 15, 16, 17, 31, 32, 33, 1000, 1025, 65535, 65536, 65537, 131073, 200003};

// Every test runs with the AVX2 kernels (when the CPU has them) and with
// the portable loops.
class LumaSums : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        if (GetParam() && !cpu_has_avx2())
            GTEST_SKIP() << "no AVX2 on this CPU";
        saved_ = use_vector_kernels;
        use_vector_kernels = GetParam();
    }
    void TearDown() override { use_vector_kernels = saved_; }
    bool saved_ = false;
};

void ExpectSamplesMatch(const void* plane, size_t n, int bytes, const char* what)
{
    double s, q, rs, rq;
    sum_samples(plane, n, bytes, &s, &q);
    ordered_samples(plane, n, bytes, &rs, &rq);
    EXPECT_EQ(s, rs) << what << " " << n;
    EXPECT_EQ(q, rq) << what << " " << n;
    double only = -1;
    sum_samples(plane, n, bytes, &only, nullptr);
    EXPECT_EQ(only, rs) << what << " " << n;
}

TEST_P(LumaSums, BytesMatchPlaneOrder)
{
    std::mt19937 rng(1);
    for (size_t n : kSizes) {
        auto a = RandomBytes(n, rng), b = RandomBytes(n, rng);
        EXPECT_EQ(sum_squared_differences(a.data(), b.data(), n, 1),
                  ordered_squared_differences(0.0, a.data(), b.data(), n, 1)) << n;
        ExpectSamplesMatch(a.data(), n, 1, "bytes");
    }
}

TEST_P(LumaSums, ExtremeBytesDoNotOverflowBlocks)
{
    // 0 against 255 everywhere: the largest square in every sample, over
    // many integer blocks.
    const size_t n = 5 * 131072 + 5;
    std::vector<uint8_t> zeros(n, 0), full(n, 255);
    EXPECT_EQ(sum_squared_differences(zeros.data(), full.data(), n, 1), 65025.0 * n);
    double s, q;
    sum_samples(full.data(), n, 1, &s, &q);
    EXPECT_EQ(s, 255.0 * n);
    EXPECT_EQ(q, 65025.0 * n);
}

TEST_P(LumaSums, WordsMatchPlaneOrder)
{
    std::mt19937 rng(2);
    // 10-bit content, words just inside the integer-exact range, and full words.
    for (uint32_t limit : {1023u, 4095u, 65535u}) {
        for (size_t n : kSizes) {
            auto a = RandomWords(n, limit, rng), b = RandomWords(n, limit, rng);
            EXPECT_EQ(sum_squared_differences(a.data(), b.data(), n, 2),
                      ordered_squared_differences(0.0, a.data(), b.data(), n, 2)) << limit << " " << n;
            ExpectSamplesMatch(a.data(), n, 2, "words");
        }
    }
    // Extreme small words over many blocks.
    const size_t n = 70001;
    std::vector<uint16_t> zeros(n, 0), top(n, 4095);
    EXPECT_EQ(sum_squared_differences(zeros.data(), top.data(), n, 2), 4095.0 * 4095.0 / 16 * n);
    ExpectSamplesMatch(top.data(), n, 2, "4095");
}

TEST_P(LumaSums, OneWordBeyondTheExactRangeIsNoticed)
{
    // 4097 squared is odd and above 2^24: single precision drops its last
    // bit, so a pure integer sum would be off by 1/16. Put the word in a
    // vector lane and in the scalar tail.
    for (size_t n : {33u, 48u, 1100u}) {
        for (size_t at : {(size_t)3, n - 1}) {
            std::vector<uint16_t> a(n, 5), b(n, 5);
            a[at] = 4097;
            b[at] = 0;
            const double ordered = ordered_squared_differences(0.0, a.data(), b.data(), n, 2);
            ASSERT_NE(ordered, 4097.0 * 4097.0 / 16);
            EXPECT_EQ(sum_squared_differences(a.data(), b.data(), n, 2), ordered) << n << " " << at;
            ExpectSamplesMatch(a.data(), n, 2, "4097");
            a[at] = 40000;  // negative as a signed 16-bit lane
            EXPECT_EQ(sum_squared_differences(a.data(), b.data(), n, 2),
                      ordered_squared_differences(0.0, a.data(), b.data(), n, 2)) << n << " " << at;
            ExpectSamplesMatch(a.data(), n, 2, "40000");
        }
    }
}

TEST_P(LumaSums, FloatSquaresRoundInSinglePrecision)
{
    // 65535 / 4 squared is 268427264.0625 in double; in float it is 268427264.
    const uint16_t word = 65535, zero = 0;
    EXPECT_EQ(sum_squared_differences(&word, &zero, 1, 2), 268427264.0);
    double s, q;
    sum_samples(&word, 1, 2, &s, &q);
    EXPECT_EQ(s, 16383.75);
    EXPECT_EQ(q, 268427264.0);
}

// Beyond 2^49 the sequential double sum rounds, and the grouping decides
// which small terms survive: full-scale differences followed by
// differences of one word, summed whole and in pieces.
TEST_P(LumaSums, OrderSensitiveWordPlanesKeepPlaneOrder)
{
    const size_t big = 2200000, small = 4096;
    std::vector<uint16_t> a(big + small, 0), b(big + small, 0);
    for (size_t i = 0; i < big; ++i)
        a[i] = 65535;
    for (size_t i = big; i < big + small; ++i)
        a[i] = 1;
    const double ordered = ordered_squared_differences(0.0, a.data(), b.data(), a.size(), 2);
    // The same terms summed small ones first: a different double, so the
    // case really depends on the order.
    double regrouped = 4096.0 / 16.0;
    for (size_t i = 0; i < big; ++i)
        regrouped += 268427264.0;
    ASSERT_NE(ordered, regrouped);
    EXPECT_EQ(sum_squared_differences(a.data(), b.data(), a.size(), 2), ordered);
    double rs, rq;
    ordered_samples(a.data(), a.size(), 2, &rs, &rq);
    for (size_t piece : {(size_t)4000, (size_t)131072, a.size()}) {
        EXPECT_EQ(PiecewiseSsd(a.data(), b.data(), a.size(), 2, piece), ordered) << piece;
        const plane_sums sums = PiecewiseSamples(a.data(), a.size(), 2, piece);
        EXPECT_EQ(sums.sum, rs) << piece;
        EXPECT_EQ(sums.squares, rq) << piece;
    }
}

TEST_P(LumaSums, PiecesOfRandomPlanesMatchPlaneOrder)
{
    std::mt19937 rng(3);
    const size_t n = 300007;
    auto a8 = RandomBytes(n, rng), b8 = RandomBytes(n, rng);
    auto a16 = RandomWords(n, 65535, rng), b16 = RandomWords(n, 65535, rng);
    double rs8, rq8, rs16, rq16;
    ordered_samples(a8.data(), n, 1, &rs8, &rq8);
    ordered_samples(a16.data(), n, 2, &rs16, &rq16);
    for (size_t piece : {(size_t)1, (size_t)999, (size_t)131072}) {
        EXPECT_EQ(PiecewiseSsd(a8.data(), b8.data(), n, 1, piece),
                  ordered_squared_differences(0.0, a8.data(), b8.data(), n, 1));
        EXPECT_EQ(PiecewiseSsd(a16.data(), b16.data(), n, 2, piece),
                  ordered_squared_differences(0.0, a16.data(), b16.data(), n, 2));
        const plane_sums s8 = PiecewiseSamples(a8.data(), n, 1, piece);
        const plane_sums s16 = PiecewiseSamples(a16.data(), n, 2, piece);
        EXPECT_EQ(s8.sum, rs8);
        EXPECT_EQ(s8.squares, rq8);
        EXPECT_EQ(s16.sum, rs16);
        EXPECT_EQ(s16.squares, rq16);
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, LumaSums, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Avx2" : "Portable";
                         });

}  // namespace
