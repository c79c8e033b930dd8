#include "luma_sums.h"

#include <stdint.h>

// Why any order gives the specified doubles:
// - 8-bit: samples, differences and squares are integers (squares below
//   2^16), summed here exactly in integers; every partial sum stays below
//   2^53 for any plane that fits in memory, so the double is the same.
// - 16-bit words: values and differences are multiples of 1/4 below 2^14,
//   exact in float; a float square is a multiple of 1/16 below 2^28. A sum of
//   such terms below 2^49 is exact in a double whatever the grouping, so a
//   reordered sum equals the sequential one. When the reordered sum reaches
//   2^48 the true sum may be 2^49 or more and rounding may depend on order:
//   then the sequential loop decides. The sum of words alone is an integer
//   below 2^47 divided by 4, always exact.

namespace {

const double kExactBound = 281474976710656.0;  // 2^48
const size_t kBlock = 65536;  // 65536 squares of at most 255^2 fit in uint32

inline float word_value(uint16_t w)
{
    return (float)(w * 0.25);
}

__attribute__((target_clones("avx2", "default")))
uint64_t ssd_bytes(const uint8_t* a, const uint8_t* b, size_t count)
{
    uint64_t total = 0;
    for (size_t start = 0; start < count; start += kBlock) {
        const size_t end = count - start < kBlock ? count : start + kBlock;
        uint32_t part = 0;
        for (size_t i = start; i < end; ++i) {
            const int32_t d = (int32_t)a[i] - (int32_t)b[i];
            part += (uint32_t)(d * d);
        }
        total += part;
    }
    return total;
}

__attribute__((target_clones("avx2", "default")))
void sums_bytes(const uint8_t* a, size_t count, uint64_t* sum, uint64_t* squares)
{
    uint64_t s = 0, q = 0;
    for (size_t start = 0; start < count; start += kBlock) {
        const size_t end = count - start < kBlock ? count : start + kBlock;
        uint32_t ps = 0, pq = 0;
        for (size_t i = start; i < end; ++i) {
            const uint32_t v = a[i];
            ps += v;
            pq += v * v;
        }
        s += ps;
        q += pq;
    }
    *sum = s;
    *squares = q;
}

__attribute__((target_clones("avx2", "default")))
double ssd_words(const uint16_t* a, const uint16_t* b, size_t count)
{
    double total = 0.0;
#pragma omp simd reduction(+ : total)
    for (size_t i = 0; i < count; ++i) {
        const float d = (float)((int32_t)a[i] - (int32_t)b[i]) * 0.25f;
        total += (double)(d * d);
    }
    return total;
}

__attribute__((target_clones("avx2", "default")))
uint64_t sum_words(const uint16_t* a, size_t count)
{
    uint64_t total = 0;
    for (size_t start = 0; start < count; start += kBlock) {
        const size_t end = count - start < kBlock ? count : start + kBlock;
        uint32_t part = 0;  // 65536 words of at most 65535 fit
        for (size_t i = start; i < end; ++i)
            part += a[i];
        total += part;
    }
    return total;
}

__attribute__((target_clones("avx2", "default")))
double squares_words(const uint16_t* a, size_t count)
{
    double total = 0.0;
#pragma omp simd reduction(+ : total)
    for (size_t i = 0; i < count; ++i) {
        const float v = (float)a[i] * 0.25f;
        total += (double)(v * v);
    }
    return total;
}

}  // namespace

double sum_squared_differences(const void* ref, const void* dis, size_t count, int sample_bytes)
{
    if (sample_bytes == 1)
        return (double)ssd_bytes((const uint8_t*)ref, (const uint8_t*)dis, count);
    const double total = ssd_words((const uint16_t*)ref, (const uint16_t*)dis, count);
    if (total < kExactBound)
        return total;
    return ordered_squared_differences(ref, dis, count, sample_bytes);
}

void sum_samples(const void* plane, size_t count, int sample_bytes, double* sum, double* sum_squares)
{
    if (sample_bytes == 1) {
        uint64_t s, q;
        sums_bytes((const uint8_t*)plane, count, &s, &q);
        *sum = (double)s;
        if (sum_squares)
            *sum_squares = (double)q;
        return;
    }
    const uint16_t* words = (const uint16_t*)plane;
    *sum = (double)sum_words(words, count) * 0.25;
    if (sum_squares == nullptr)
        return;
    const double squares = squares_words(words, count);
    if (squares < kExactBound) {
        *sum_squares = squares;
        return;
    }
    double ignored;
    ordered_samples(plane, count, sample_bytes, &ignored, sum_squares);
}

double ordered_squared_differences(const void* ref, const void* dis, size_t count, int sample_bytes)
{
    double sum = 0.0;
    for (size_t i = 0; i < count; ++i) {
        float r, d;
        if (sample_bytes == 1) {
            r = ((const uint8_t*)ref)[i];
            d = ((const uint8_t*)dis)[i];
        } else {
            r = word_value(((const uint16_t*)ref)[i]);
            d = word_value(((const uint16_t*)dis)[i]);
        }
        const float diff = r - d;
        const float square = diff * diff;
        sum += (double)square;
    }
    return sum;
}

void ordered_samples(const void* plane, size_t count, int sample_bytes, double* sum, double* sum_squares)
{
    double s = 0.0, q = 0.0;
    for (size_t i = 0; i < count; ++i) {
        const float v = sample_bytes == 1 ? (float)((const uint8_t*)plane)[i]
                                          : word_value(((const uint16_t*)plane)[i]);
        s += (double)v;
        const float square = v * v;
        q += (double)square;
    }
    *sum = s;
    if (sum_squares)
        *sum_squares = q;
}
