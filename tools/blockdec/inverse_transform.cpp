#include "inverse_transform.h"

#include <string.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define BLOCKDEC_X86 1
#endif

// 46336 * f4 * f8 truncated; rows 1/sqrt2, cos(pi/8), cos(3pi/8); columns
// 1/sqrt2, cos(pi/8), cos(3pi/8), cos(pi/16), cos(3pi/16), cos(5pi/16), cos(7pi/16).
const int32_t transform_magnitude[3][7] = {
    {23168, 30270, 12538, 32134, 27242, 18202, 6392},
    {30270, 39550, 16382, 41986, 35594, 23783, 8351},
    {12538, 16382, 6785, 17391, 14743, 9851, 3459},
};

void cos16_class(int a, int& cls, int& sign) {
    static const int class_of[8] = {-1, 3, 1, 4, 0, 5, 2, 6};
    a %= 32;
    if (a > 16) a = 32 - a;
    sign = 1;
    if (a > 8) {
        sign = -1;
        a = 16 - a;
    }
    cls = class_of[a];
}

int32_t transform_basis(int y, int x, int v, int u) {
    int c4 = 0, s4 = 1, c8 = 0, s8 = 1;
    if (v) cos16_class(2 * v * (2 * y + 1), c4, s4);
    if (u) cos16_class(u * (2 * x + 1), c8, s8);
    return s4 * s8 * transform_magnitude[c4][c8];
}

// Row kernels: kernel[c][u][x] = horizontal basis of column u at output x for
// vertical class c. The vertical factor only enters through c and a sign:
// rows 0 and 2 are class 0 for every y, rows 1 and 3 use classes 1 and 2.
alignas(32) static int32_t kernel[3][8][8];

static void build_kernel() {
    for (int c = 0; c < 3; c++)
        for (int u = 0; u < 8; u++)
            for (int x = 0; x < 8; x++) {
                int c8 = 0, s8 = 1;
                if (u) cos16_class(u * (2 * x + 1), c8, s8);
                kernel[c][u][x] = s8 * transform_magnitude[c][c8];
            }
}

static inline uint8_t clamp_sample(uint32_t acc) {
    int32_t s = (int32_t)acc >> 17;
    return s < 0 ? 0 : s > 255 ? 255 : (uint8_t)s;
}

// With P, Q from rows 0 +/- 2 (class 0) and U, V from rows 1 and 3:
//   y0 = P + U, y3 = P - U, y1 = Q + V, y2 = Q - V
// where U = T1(row1) + T2(row3), V = T2(row1) - T1(row3). Grouping terms this
// way is exact in wrapping 32-bit arithmetic.
void inverse_transform_scalar(const int32_t m[32], uint8_t* out, ptrdiff_t stride) {
    uint32_t p[8], q[8], uu[8], vv[8];
    for (int x = 0; x < 8; x++) {
        p[x] = q[x] = 16777216u;
        uu[x] = vv[x] = 0;
    }
    for (int u = 0; u < 8; u++) {
        uint32_t a = (uint32_t)m[u] + (uint32_t)m[16 + u];
        uint32_t b = (uint32_t)m[u] - (uint32_t)m[16 + u];
        uint32_t r1 = (uint32_t)m[8 + u], r3 = (uint32_t)m[24 + u];
        for (int x = 0; x < 8; x++) {
            uint32_t k0 = (uint32_t)kernel[0][u][x];
            uint32_t k1 = (uint32_t)kernel[1][u][x];
            uint32_t k2 = (uint32_t)kernel[2][u][x];
            p[x] += a * k0;
            q[x] += b * k0;
            uu[x] += r1 * k1 + r3 * k2;
            vv[x] += r1 * k2 - r3 * k1;
        }
    }
    for (int x = 0; x < 8; x++) {
        out[x] = clamp_sample(p[x] + uu[x]);
        out[stride + x] = clamp_sample(q[x] + vv[x]);
        out[2 * stride + x] = clamp_sample(q[x] - vv[x]);
        out[3 * stride + x] = clamp_sample(p[x] - uu[x]);
    }
}

#ifdef BLOCKDEC_X86
__attribute__((target("avx2"))) void inverse_transform_avx2(const int32_t m[32], uint8_t* out,
                                                            ptrdiff_t stride) {
    const __m256i r0 = _mm256_loadu_si256((const __m256i*)m);
    const __m256i r1 = _mm256_loadu_si256((const __m256i*)(m + 8));
    const __m256i r2 = _mm256_loadu_si256((const __m256i*)(m + 16));
    const __m256i r3 = _mm256_loadu_si256((const __m256i*)(m + 24));
    const __m256i a = _mm256_add_epi32(r0, r2);
    const __m256i b = _mm256_sub_epi32(r0, r2);
    const __m256i odd = _mm256_or_si256(r1, r3);
    const __m256i all = _mm256_or_si256(_mm256_or_si256(r0, r2), odd);
    // Columns with a non-zero coefficient in any row.
    unsigned cols = ~(unsigned)_mm256_movemask_ps(
                        _mm256_castsi256_ps(_mm256_cmpeq_epi32(all, _mm256_setzero_si256()))) &
                    0xFFu;
    __m256i p = _mm256_set1_epi32(16777216);
    __m256i q = p;
    __m256i uu = _mm256_setzero_si256();
    __m256i vv = uu;
    if (_mm256_testz_si256(odd, odd)) {
        for (unsigned c = cols; c; c &= c - 1) {
            int u = __builtin_ctz(c);
            __m256i idx = _mm256_set1_epi32(u);
            __m256i k0 = _mm256_load_si256((const __m256i*)kernel[0][u]);
            p = _mm256_add_epi32(p, _mm256_mullo_epi32(_mm256_permutevar8x32_epi32(a, idx), k0));
            q = _mm256_add_epi32(q, _mm256_mullo_epi32(_mm256_permutevar8x32_epi32(b, idx), k0));
        }
    } else {
        for (unsigned c = cols; c; c &= c - 1) {
            int u = __builtin_ctz(c);
            __m256i idx = _mm256_set1_epi32(u);
            __m256i k0 = _mm256_load_si256((const __m256i*)kernel[0][u]);
            __m256i k1 = _mm256_load_si256((const __m256i*)kernel[1][u]);
            __m256i k2 = _mm256_load_si256((const __m256i*)kernel[2][u]);
            __m256i bu1 = _mm256_permutevar8x32_epi32(r1, idx);
            __m256i bu3 = _mm256_permutevar8x32_epi32(r3, idx);
            p = _mm256_add_epi32(p, _mm256_mullo_epi32(_mm256_permutevar8x32_epi32(a, idx), k0));
            q = _mm256_add_epi32(q, _mm256_mullo_epi32(_mm256_permutevar8x32_epi32(b, idx), k0));
            uu = _mm256_add_epi32(uu, _mm256_add_epi32(_mm256_mullo_epi32(bu1, k1),
                                                       _mm256_mullo_epi32(bu3, k2)));
            vv = _mm256_add_epi32(vv, _mm256_sub_epi32(_mm256_mullo_epi32(bu1, k2),
                                                       _mm256_mullo_epi32(bu3, k1)));
        }
    }
    __m256i y0 = _mm256_srai_epi32(_mm256_add_epi32(p, uu), 17);
    __m256i y1 = _mm256_srai_epi32(_mm256_add_epi32(q, vv), 17);
    __m256i y2 = _mm256_srai_epi32(_mm256_sub_epi32(q, vv), 17);
    __m256i y3 = _mm256_srai_epi32(_mm256_sub_epi32(p, uu), 17);
    // Shifted values fit in 16 bits, so the signed pack is lossless and the
    // unsigned byte pack is exactly the clamp to 0..255.
    __m256i w01 = _mm256_packs_epi32(y0, y1);
    __m256i w23 = _mm256_packs_epi32(y2, y3);
    __m256i bytes = _mm256_packus_epi16(w01, w23);
    bytes = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    __m128i lo = _mm256_castsi256_si128(bytes);
    __m128i hi = _mm256_extracti128_si256(bytes, 1);
    _mm_storel_epi64((__m128i*)out, lo);
    _mm_storel_epi64((__m128i*)(out + stride), _mm_unpackhi_epi64(lo, lo));
    _mm_storel_epi64((__m128i*)(out + 2 * stride), hi);
    _mm_storel_epi64((__m128i*)(out + 3 * stride), _mm_unpackhi_epi64(hi, hi));
}

bool cpu_has_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
#else
void inverse_transform_avx2(const int32_t m[32], uint8_t* out, ptrdiff_t stride) {
    inverse_transform_scalar(m, out, stride);
}
bool cpu_has_avx2() { return false; }
#endif

inverse_transform_fn inverse_transform = inverse_transform_scalar;

void init_inverse_transform() {
    build_kernel();
    inverse_transform = cpu_has_avx2() ? inverse_transform_avx2 : inverse_transform_scalar;
}

void inverse_transform_dc(int32_t m0, uint8_t* out, ptrdiff_t stride) {
    uint8_t s = clamp_sample(16777216u + 23168u * (uint32_t)m0);
    uint64_t row = 0x0101010101010101ull * s;
    for (int y = 0; y < 4; y++) memcpy(out + y * stride, &row, 8);
}
