#include "luma_sums.h"

#include <stdint.h>

#include "luma_kernels.h"

// Why any order gives the doubles of the plain loops in plane order:
// - 8-bit: samples, differences and squares are integers (squares below
//   2^16), summed here exactly in integers; every partial sum stays below
//   2^53 for any plane that fits in memory, so the double is the same.
// - 16-bit words: values and differences are multiples of 1/4 below 2^14,
//   exact in float; a float square is a multiple of 1/16 below 2^28. A sum of
//   such terms below 2^49 is exact in a double whatever the grouping, so a
//   reordered sum equals the sequential one. When the reordered sum reaches
//   2^48 the true sum may be 2^49 or more and rounding may depend on order:
//   from there on the sequential loop decides. Words below 4096 (all 10-bit content)
//   have differences below 4096 quarter units whose squares are exact
//   integers in float, so they are summed as integers. The sum of words
//   alone is an integer below 2^53 divided by 4, always exact.

namespace {

const double kExactBound = 281474976710656.0;  // 2^48
const size_t kBlock = 65536;  // 65536 squares of at most 255^2 fit in uint32

inline float word_value(uint16_t w)
{
    return (float)(w * 0.25);
}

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
    if (squares)
        *squares = q;
}

// Float squares of any 16-bit words, summed in double lanes.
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

uint64_t sum_words(const uint16_t* a, size_t count)
{
    uint64_t total = 0;
    for (size_t i = 0; i < count; ++i)
        total += a[i];
    return total;
}

}  // namespace

bool use_vector_kernels = cpu_has_avx2();

namespace {

// Any-order sums of a piece, exact (see above) unless the words' squares
// reach 2^49.
double squared_differences_piece(const void* ref, const void* dis, size_t count, int sample_bytes)
{
    if (sample_bytes == 1) {
        const uint8_t* a = (const uint8_t*)ref;
        const uint8_t* b = (const uint8_t*)dis;
        return (double)(use_vector_kernels ? ssd_bytes_avx2(a, b, count) : ssd_bytes(a, b, count));
    }
    const uint16_t* a = (const uint16_t*)ref;
    const uint16_t* b = (const uint16_t*)dis;
    uint64_t sixteenths;
    if (use_vector_kernels && ssd_small_words_avx2(a, b, count, &sixteenths))
        return (double)sixteenths / 16.0;
    return ssd_words(a, b, count);
}

void samples_piece(const void* plane, size_t count, int sample_bytes, double* sum, double* squares)
{
    uint64_t s, q;
    if (sample_bytes == 1) {
        const uint8_t* a = (const uint8_t*)plane;
        if (use_vector_kernels)
            sums_bytes_avx2(a, count, &s, squares ? &q : nullptr);
        else
            sums_bytes(a, count, &s, &q);
        *sum = (double)s;
        if (squares)
            *squares = (double)q;
        return;
    }
    const uint16_t* words = (const uint16_t*)plane;
    if (use_vector_kernels && sums_small_words_avx2(words, count, &s, squares ? &q : nullptr)) {
        *sum = (double)s * 0.25;
        if (squares)
            *squares = (double)q / 16.0;
        return;
    }
    *sum = (double)sum_words(words, count) * 0.25;
    if (squares)
        *squares = squares_words(words, count);
}

// Up to here every partial sum of the plane was exact, so the running total
// is the in-order one; adding the piece keeps that true only below 2^48.
bool stays_exact(double total, double piece, int sample_bytes)
{
    return sample_bytes == 1 || total + piece < kExactBound;
}

double ordered_squares(double start, const void* plane, size_t count, int sample_bytes)
{
    double sum = start;
    for (size_t i = 0; i < count; ++i) {
        const float v = sample_bytes == 1 ? (float)((const uint8_t*)plane)[i]
                                          : word_value(((const uint16_t*)plane)[i]);
        const float square = v * v;
        sum += (double)square;
    }
    return sum;
}

}  // namespace

void add_squared_differences(plane_sums* sums, const void* ref, const void* dis, size_t count,
                             int sample_bytes)
{
    if (!sums->ordered) {
        const double piece = squared_differences_piece(ref, dis, count, sample_bytes);
        if (stays_exact(sums->squares, piece, sample_bytes)) {
            sums->squares += piece;
            return;
        }
        sums->ordered = true;
    }
    sums->squares = ordered_squared_differences(sums->squares, ref, dis, count, sample_bytes);
}

void add_samples(plane_sums* sums, const void* plane, size_t count, int sample_bytes, bool squares)
{
    double s, q;
    if (!squares || sums->ordered) {
        // Sums of samples are exact in any order.
        samples_piece(plane, count, sample_bytes, &s, nullptr);
        sums->sum += s;
        if (squares)
            sums->squares = ordered_squares(sums->squares, plane, count, sample_bytes);
        return;
    }
    samples_piece(plane, count, sample_bytes, &s, &q);
    sums->sum += s;
    if (stays_exact(sums->squares, q, sample_bytes)) {
        sums->squares += q;
        return;
    }
    sums->ordered = true;
    sums->squares = ordered_squares(sums->squares, plane, count, sample_bytes);
}

double sum_squared_differences(const void* ref, const void* dis, size_t count, int sample_bytes)
{
    plane_sums sums = {};
    add_squared_differences(&sums, ref, dis, count, sample_bytes);
    return sums.squares;
}

void sum_samples(const void* plane, size_t count, int sample_bytes, double* sum, double* squares)
{
    plane_sums sums = {};
    add_samples(&sums, plane, count, sample_bytes, squares != nullptr);
    *sum = sums.sum;
    if (squares)
        *squares = sums.squares;
}

double ordered_squared_differences(double start, const void* ref, const void* dis, size_t count,
                                   int sample_bytes)
{
    double sum = start;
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

void ordered_samples(const void* plane, size_t count, int sample_bytes, double* sum, double* squares)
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
    if (squares)
        *squares = q;
}
