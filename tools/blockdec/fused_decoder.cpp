#include "fused_decoder.h"

#include "inverse_transform.h"
#include "symbol_decoder.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace {

// Output layout, each 8 lanes of two rows at 4 columns:
//   a1 = [row 0 | row 1] at x = 0..3      a2 = the same rows at x = 7..4
//   b1 = [row 3 | row 2] at x = 0..3      b2 = the same rows at x = 7..4
// A coefficient at (v, u) adds c * K(y, x, v, u). With kernel = [K(0, x) |
// K(1, x)] for x = 0..3, the other three follow by symmetry: mirroring x
// flips the sign by (-1)^u, mirroring y by (-1)^v. So a term needs one
// product, added to the sum of its parity class of (v, u); the four class
// sums are combined with their signs once per block.
struct term_vector {
    int32_t kernel[8];
};

// By scan index: the entropy decoder knows k, not the matrix position.
alignas(32) term_vector terms_by_scan[32];
uint8_t class_of_scan[32];  // 2 * (v odd) + (u odd)
bool built = false;
bool available = false;
bool allowed = true;

void build_terms() {
    for (int k = 0; k < 32; k++) {
        const int pos = scan_to_matrix[k], v = pos / 8, u = pos % 8;
        term_vector& t = terms_by_scan[k];
        for (int x = 0; x < 4; x++) {
            t.kernel[x] = transform_basis(0, x, v, u);
            t.kernel[4 + x] = transform_basis(1, x, v, u);
        }
        class_of_scan[k] = (uint8_t)(2 * (v % 2) + u % 2);
    }
}

// The class sums live in memory: which one a term goes to depends on the
// data, and an indexed add costs less than a branch or updating all four
// with signs. Terms come slower than a store reaches the next load.
struct accumulators {
    __m256i sum[4];
};

__attribute__((target("avx2"), always_inline)) inline void add_term(accumulators& acc, int32_t c,
                                                                     int k) {
    const __m256i p = _mm256_mullo_epi32(_mm256_set1_epi32(c),
                                         _mm256_load_si256((const __m256i*)terms_by_scan[k].kernel));
    __m256i& s = acc.sum[class_of_scan[k]];
    s = _mm256_add_epi32(s, p);
}

// Combine the class sums, shift, clamp and store the 4x8 block.
__attribute__((target("avx2"), always_inline)) inline void store_block(const accumulators& acc,
                                                                        uint8_t* out,
                                                                        ptrdiff_t stride) {
    const __m256i ee = acc.sum[0], eo = acc.sum[1], oe = acc.sum[2], oo = acc.sum[3];
    const __m256i even_v = _mm256_add_epi32(ee, eo), even_v_mirrored = _mm256_sub_epi32(ee, eo);
    const __m256i odd_v = _mm256_add_epi32(oe, oo), odd_v_mirrored = _mm256_sub_epi32(oe, oo);
    const __m256i a1 = _mm256_srai_epi32(_mm256_add_epi32(even_v, odd_v), 17);
    const __m256i a2 = _mm256_srai_epi32(
        _mm256_shuffle_epi32(_mm256_add_epi32(even_v_mirrored, odd_v_mirrored), 0x1B), 17);
    const __m256i b1 = _mm256_srai_epi32(_mm256_sub_epi32(even_v, odd_v), 17);
    const __m256i b2 = _mm256_srai_epi32(
        _mm256_shuffle_epi32(_mm256_sub_epi32(even_v_mirrored, odd_v_mirrored), 0x1B), 17);
    // Shifted sums fit in 16 bits, so the signed pack is lossless and the
    // unsigned byte pack is exactly the clamp to 0..255.
    const __m256i bytes =
        _mm256_packus_epi16(_mm256_packs_epi32(a1, a2), _mm256_packs_epi32(b1, b2));
    const __m128i lo = _mm256_castsi256_si128(bytes);       // rows 0 | 3
    const __m128i hi = _mm256_extracti128_si256(bytes, 1);  // rows 1 | 2
    _mm_storel_epi64((__m128i*)out, lo);
    _mm_storel_epi64((__m128i*)(out + stride), hi);
    _mm_storel_epi64((__m128i*)(out + 2 * stride), _mm_unpackhi_epi64(hi, hi));
    _mm_storel_epi64((__m128i*)(out + 3 * stride), _mm_unpackhi_epi64(lo, lo));
}

// One block: the same symbol rules as decode_coefficients, each value
// dequantised and added to the accumulators as it comes.
template <int chroma, bool unchecked>
__attribute__((target("avx2,bmi,bmi2"), always_inline)) inline void fused_block(
    bit_reader& reader, int32_t& dc_pred, const uint32_t* mul, uint8_t* out, ptrdiff_t stride) {
    const huff_table& dc_table = huff_tables(chroma ? HUFF_CHROMA_DC : HUFF_LUMA_DC);
    const huff_table& ac_table = huff_tables(chroma ? HUFF_CHROMA_AC : HUFF_LUMA_AC);
    bit_reader r = reader;
    const int32_t level =
        (int32_t)((uint32_t)dc_symbol<unchecked>(r, dc_table) + (uint32_t)dc_pred);
    dc_pred = level;
    const uint32_t m0 = (uint32_t)level * mul[0];
    accumulators acc;
    acc.sum[0] = _mm256_set1_epi32((int32_t)(16777216u + 23168u * m0));
    acc.sum[1] = acc.sum[2] = acc.sum[3] = _mm256_setzero_si256();
    int k = 1;
    for (;;) {
        int32_t value;
        const int run = decode_symbol<unchecked, true>(r, ac_table, value);
        if (run < 0) break;
        if (__builtin_expect(run < 16 && k + run < 31, 1)) {
            k += run;
            add_term(acc, (int32_t)((uint32_t)value * mul[k]) >> (!chroma && k == 1), k);
            k++;
            continue;
        }
        if (run == 16) {
            k = k <= 16 ? k + 16 : 32;
        } else {
            // A run reaching past the last position puts the value there.
            add_term(acc, (int32_t)((uint32_t)value * mul[31]), 31);
            k = 32;
        }
        if (k > 31) {
            // The block's own end-of-block code follows a full block.
            ac_symbol<unchecked>(r, ac_table, value);
            break;
        }
    }
    reader = r;
    store_block(acc, out, stride);
}

template <int chroma>
__attribute__((target("avx2,bmi,bmi2"), always_inline)) inline void next_block(
    bit_reader& r, int32_t& dc_pred, const uint32_t* mul, uint8_t* out, ptrdiff_t stride) {
    // Away from the end of the data a whole block can be read without
    // testing for it on every symbol.
    if (__builtin_expect(r.ptr + BIT_READER_BLOCK_BYTES <= r.fast_end, 1))
        fused_block<chroma, true>(r, dc_pred, mul, out, stride);
    else
        fused_block<chroma, false>(r, dc_pred, mul, out, stride);
}

}  // namespace

bool init_fused_decoder() {
    if (!built) {
        init_huff_tables();
        build_terms();
        __builtin_cpu_init();
        available = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
        built = true;
    }
    return available && allowed;
}

void fused_decoder_allow(bool allow) { allowed = allow; }

__attribute__((target("avx2,bmi,bmi2"))) void decode_frame_fused(bit_reader& r,
                                                                 const block_quant& q,
                                                                 int32_t dc[3], uint8_t* luma,
                                                                 uint8_t* c1, uint8_t* c2,
                                                                 int32_t width, int32_t height) {
    const ptrdiff_t w = width, cw = width / 2;
    const uint32_t* luma_mul = q.mul[0];
    const uint32_t* chroma_mul = q.mul[1];
    bit_reader reader = r;
    int32_t dc_y = dc[0], dc_u = dc[1], dc_v = dc[2];
    for (int32_t row = 0; row < height; row += 8) {
        uint8_t* top = luma + row * w;
        for (int32_t x = 0; x < width; x += 8) next_block<0>(reader, dc_y, luma_mul, top + x, w);
        uint8_t* bottom = top + 4 * w;
        uint8_t* u = c1 + (row / 2) * cw;
        uint8_t* v = c2 + (row / 2) * cw;
        for (int32_t x = 0; x < width; x += 16) {
            next_block<1>(reader, dc_u, chroma_mul, u + x / 2, cw);
            next_block<1>(reader, dc_v, chroma_mul, v + x / 2, cw);
            next_block<0>(reader, dc_y, luma_mul, bottom + x, w);
            next_block<0>(reader, dc_y, luma_mul, bottom + x + 8, w);
        }
    }
    r = reader;
    dc[0] = dc_y;
    dc[1] = dc_u;
    dc[2] = dc_v;
}

#else

bool init_fused_decoder() { return false; }

void fused_decoder_allow(bool) {}

void decode_frame_fused(bit_reader&, const block_quant&, int32_t*, uint8_t*, uint8_t*, uint8_t*,
                        int32_t, int32_t) {}

#endif
