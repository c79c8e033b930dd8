// The vectorised sums must give exactly the doubles of the plain loops in
// plane order, including for full 16-bit words where float squares round.
#include <gtest/gtest.h>

#include <stdint.h>

#include <random>
#include <vector>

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

// Sizes around the vector widths and the integer block length.
const size_t kSizes[] = {0, 1, 7, 31, 32, 33, 1000, 65535, 65536, 65537, 200003};

TEST(LumaSums, BytesMatchPlaneOrder)
{
    std::mt19937 rng(1);
    for (size_t n : kSizes) {
        auto a = RandomBytes(n, rng), b = RandomBytes(n, rng);
        EXPECT_EQ(sum_squared_differences(a.data(), b.data(), n, 1),
                  ordered_squared_differences(a.data(), b.data(), n, 1)) << n;
        double s, q, rs, rq;
        sum_samples(a.data(), n, 1, &s, &q);
        ordered_samples(a.data(), n, 1, &rs, &rq);
        EXPECT_EQ(s, rs) << n;
        EXPECT_EQ(q, rq) << n;
    }
}

TEST(LumaSums, ExtremeBytesDoNotOverflowBlocks)
{
    // 0 against 255 everywhere: the largest square in every sample, over
    // several integer blocks.
    const size_t n = 3 * 65536 + 5;
    std::vector<uint8_t> zeros(n, 0), full(n, 255);
    EXPECT_EQ(sum_squared_differences(zeros.data(), full.data(), n, 1), 65025.0 * n);
    double s, q;
    sum_samples(full.data(), n, 1, &s, &q);
    EXPECT_EQ(s, 255.0 * n);
    EXPECT_EQ(q, 65025.0 * n);
}

TEST(LumaSums, WordsMatchPlaneOrder)
{
    std::mt19937 rng(2);
    for (uint32_t limit : {1023u, 65535u}) {
        for (size_t n : kSizes) {
            auto a = RandomWords(n, limit, rng), b = RandomWords(n, limit, rng);
            EXPECT_EQ(sum_squared_differences(a.data(), b.data(), n, 2),
                      ordered_squared_differences(a.data(), b.data(), n, 2)) << limit << " " << n;
            double s, q, rs, rq;
            sum_samples(a.data(), n, 2, &s, &q);
            ordered_samples(a.data(), n, 2, &rs, &rq);
            EXPECT_EQ(s, rs) << limit << " " << n;
            EXPECT_EQ(q, rq) << limit << " " << n;
        }
    }
}

TEST(LumaSums, FloatSquaresRoundInSinglePrecision)
{
    // 65535 / 4 squared is 268427264.0625 in double; in float it is 268427264.
    const uint16_t word = 65535, zero = 0;
    EXPECT_EQ(sum_squared_differences(&word, &zero, 1, 2), 268427264.0);
    double s, q;
    sum_samples(&word, 1, 2, &s, &q);
    EXPECT_EQ(s, 16383.75);
    EXPECT_EQ(q, 268427264.0);
    double only_sum = 0;
    sum_samples(&word, 1, 2, &only_sum, nullptr);
    EXPECT_EQ(only_sum, 16383.75);
}

// Beyond 2^49 the sequential double sum rounds, and the grouping decides
// which small terms survive: a plane of full-scale differences followed by
// differences of one word.
TEST(LumaSums, OrderSensitiveWordPlanesKeepPlaneOrder)
{
    const size_t big = 2200000, small = 4096;
    std::vector<uint16_t> a(big + small, 0), b(big + small, 0);
    for (size_t i = 0; i < big; ++i)
        a[i] = 65535;
    for (size_t i = big; i < big + small; ++i)
        a[i] = 1;
    const double ordered = ordered_squared_differences(a.data(), b.data(), a.size(), 2);
    // The same terms summed small ones first: a different double, so the
    // case really depends on the order.
    double regrouped = 4096.0 / 16.0;
    for (size_t i = 0; i < big; ++i)
        regrouped += 268427264.0;  // float square of 65535 / 4 difference
    ASSERT_NE(ordered, regrouped);
    EXPECT_EQ(sum_squared_differences(a.data(), b.data(), a.size(), 2), ordered);

    double s, q, rs, rq;
    sum_samples(a.data(), a.size(), 2, &s, &q);
    ordered_samples(a.data(), a.size(), 2, &rs, &rq);
    EXPECT_EQ(s, rs);
    EXPECT_EQ(q, rq);
}

}  // namespace
