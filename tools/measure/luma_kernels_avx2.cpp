/*
 * Sums bytes or 16-bit words with AVX2 in three layers: inner loops add products into 32-bit
 * lanes, each block of vectors is widened into 64-bit lanes, and lanes_total folds those lanes
 * into one integer. Elements past the last whole vector are added in scalar loops. The word
 * kernels also OR every word into a mask and reject the result when any word reaches 4096.
 */
#include "luma_kernels.h"

#include <immintrin.h>

// 32-bit lane sums are flushed into 64-bit ones every kBlock vectors, well
// before they can wrap: a byte lane gains at most 2 * 2 * 255^2 per vector,
// a small-word lane at most 2 * 4095^2.
namespace {

// A full byte block adds at most 4096 * 260100, about 1.07e9, to a lane, which is below 2^32; a
// word block adds at most 64 * 2 * 4095^2 = 2146435200, which is just below 2^31.
const size_t kByteBlock = 4096;
const size_t kWordBlock = 64;

// Zero-extends each 32-bit lane into 64 bits and adds it. The unpacks change which 64-bit lane
// gets which value, but only the lane total is used.
__attribute__((target("avx2"))) inline __m256i widen_add(__m256i acc64, __m256i acc32)
{
    const __m256i zero = _mm256_setzero_si256();
    acc64 = _mm256_add_epi64(acc64, _mm256_unpacklo_epi32(acc32, zero));
    return _mm256_add_epi64(acc64, _mm256_unpackhi_epi32(acc32, zero));
}

__attribute__((target("avx2"))) inline uint64_t lanes_total(__m256i acc64)
{
    // The aligned store needs a 32-byte aligned target, hence alignas.
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256((__m256i*)lanes, acc64);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

// Zero-extends 16 bytes to 16 words, so the difference of two such words lies in -255..255 and
// cannot wrap.
__attribute__((target("avx2"))) inline __m256i load16(const void* p)
{
    return _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i*)p));
}

}  // namespace

bool cpu_has_avx2()
{
    // May run from a static initialiser, before the CPU model is filled in.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

__attribute__((target("avx2")))
uint64_t ssd_bytes_avx2(const uint8_t* a, const uint8_t* b, size_t count)
{
    const size_t vectors = count / 32;
    __m256i acc64 = _mm256_setzero_si256();
    for (size_t start = 0; start < vectors; start += kByteBlock) {
        // Clamps the last block: with 5000 vectors the blocks are 0..4096 and 4096..5000.
        const size_t end = vectors - start < kByteBlock ? vectors : start + kByteBlock;
        __m256i acc32 = _mm256_setzero_si256();
        for (size_t v = start; v < end; ++v) {
            const uint8_t* pa = a + 32 * v;
            const uint8_t* pb = b + 32 * v;
            const __m256i d0 = _mm256_sub_epi16(load16(pa), load16(pb));
            const __m256i d1 = _mm256_sub_epi16(load16(pa + 16), load16(pb + 16));
            acc32 = _mm256_add_epi32(acc32, _mm256_madd_epi16(d0, d0));
            acc32 = _mm256_add_epi32(acc32, _mm256_madd_epi16(d1, d1));
        }
        acc64 = widen_add(acc64, acc32);
    }
    uint64_t total = lanes_total(acc64);
    // Handles up to 31 trailing bytes; each squared difference is at most 65025, which fits in
    // int32.
    for (size_t i = vectors * 32; i < count; ++i) {
        const int32_t d = (int32_t)a[i] - (int32_t)b[i];
        total += (uint64_t)(d * d);
    }
    return total;
}

__attribute__((target("avx2")))
void sums_bytes_avx2(const uint8_t* a, size_t count, uint64_t* sum, uint64_t* squares)
{
    const size_t vectors = count / 32;
    const __m256i zero = _mm256_setzero_si256();
    __m256i sum64 = zero, sq64 = zero;
    for (size_t start = 0; start < vectors; start += kByteBlock) {
        const size_t end = vectors - start < kByteBlock ? vectors : start + kByteBlock;
        __m256i sq32 = zero;
        for (size_t v = start; v < end; ++v) {
            const uint8_t* p = a + 32 * v;
            // Each 64-bit lane gets the sum of its 8 bytes directly, so the sums need no block
            // flush.
            sum64 = _mm256_add_epi64(sum64, _mm256_sad_epu8(_mm256_loadu_si256((const __m256i*)p), zero));
            // Without squares, sq32 stays zero and the tail squares are computed but never stored.
            if (squares) {
                const __m256i x0 = load16(p), x1 = load16(p + 16);
                sq32 = _mm256_add_epi32(sq32, _mm256_madd_epi16(x0, x0));
                sq32 = _mm256_add_epi32(sq32, _mm256_madd_epi16(x1, x1));
            }
        }
        sq64 = widen_add(sq64, sq32);
    }
    uint64_t s = lanes_total(sum64), q = lanes_total(sq64);
    for (size_t i = vectors * 32; i < count; ++i) {
        s += a[i];
        q += (uint64_t)a[i] * a[i];
    }
    *sum = s;
    if (squares)
        *squares = q;
}

__attribute__((target("avx2")))
bool ssd_small_words_avx2(const uint16_t* a, const uint16_t* b, size_t count, uint64_t* ssd)
{
    const size_t vectors = count / 16;
    __m256i acc64 = _mm256_setzero_si256(), seen = _mm256_setzero_si256();
    for (size_t start = 0; start < vectors; start += kWordBlock) {
        const size_t end = vectors - start < kWordBlock ? vectors : start + kWordBlock;
        __m256i acc32 = _mm256_setzero_si256();
        for (size_t v = start; v < end; ++v) {
            const __m256i x = _mm256_loadu_si256((const __m256i*)(a + 16 * v));
            const __m256i y = _mm256_loadu_si256((const __m256i*)(b + 16 * v));
            // Collects the bits of every word of both inputs; words below 4096 keep the top four
            // bits clear.
            seen = _mm256_or_si256(seen, _mm256_or_si256(x, y));
            const __m256i d = _mm256_sub_epi16(x, y);
            acc32 = _mm256_add_epi32(acc32, _mm256_madd_epi16(d, d));
        }
        acc64 = widen_add(acc64, acc32);
    }
    uint64_t total = lanes_total(acc64);
    uint32_t tail_seen = 0;
    for (size_t i = vectors * 16; i < count; ++i) {
        const int64_t d = (int64_t)a[i] - (int64_t)b[i];
        tail_seen |= (uint32_t)a[i] | b[i];
        total += (uint64_t)(d * d);
    }
    // testz is nonzero only when no collected word has a bit in 0xF000, that is, when every word
    // is below 4096; otherwise the sums, possibly wrapped, are dropped.
    const __m256i high = _mm256_set1_epi16((short)0xF000);
    if (!_mm256_testz_si256(seen, high) || tail_seen >= 4096)
        return false;
    *ssd = total;
    return true;
}

__attribute__((target("avx2")))
bool sums_small_words_avx2(const uint16_t* a, size_t count, uint64_t* sum, uint64_t* squares)
{
    const size_t vectors = count / 16;
    const __m256i zero = _mm256_setzero_si256(), ones = _mm256_set1_epi16(1);
    __m256i sum64 = zero, sq64 = zero, seen = zero;
    for (size_t start = 0; start < vectors; start += kWordBlock) {
        const size_t end = vectors - start < kWordBlock ? vectors : start + kWordBlock;
        __m256i sum32 = zero, sq32 = zero;
        for (size_t v = start; v < end; ++v) {
            const __m256i x = _mm256_loadu_si256((const __m256i*)(a + 16 * v));
            seen = _mm256_or_si256(seen, x);
            // Madd with ones adds adjacent words into 32-bit lanes; words below 4096 read the same
            // as signed 16-bit values.
            sum32 = _mm256_add_epi32(sum32, _mm256_madd_epi16(x, ones));
            if (squares)
                sq32 = _mm256_add_epi32(sq32, _mm256_madd_epi16(x, x));
        }
        sum64 = widen_add(sum64, sum32);
        sq64 = widen_add(sq64, sq32);
    }
    uint64_t s = lanes_total(sum64), q = lanes_total(sq64);
    uint32_t tail_seen = 0;
    for (size_t i = vectors * 16; i < count; ++i) {
        tail_seen |= a[i];
        s += a[i];
        q += (uint64_t)a[i] * a[i];
    }
    const __m256i high = _mm256_set1_epi16((short)0xF000);
    // As in the difference kernel, nothing is written when any word is 4096 or more.
    if (!_mm256_testz_si256(seen, high) || tail_seen >= 4096)
        return false;
    *sum = s;
    if (squares)
        *squares = q;
    return true;
}
