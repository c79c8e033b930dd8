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

// basis_of[position][y * 8 + x] = K(y, x, v, u) for matrix position v * 8 + u.
alignas(32) static int32_t basis_of[32][32];

static void build_basis() {
    for (int v = 0; v < 4; v++)
        for (int u = 0; u < 8; u++)
            for (int y = 0; y < 4; y++)
                for (int x = 0; x < 8; x++) basis_of[v * 8 + u][y * 8 + x] = transform_basis(y, x, v, u);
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

void inverse_transform_terms_scalar(int32_t m0, const uint8_t* pos, const int32_t* val, int n,
                                    uint8_t* out, ptrdiff_t stride) {
    uint32_t acc[32];
    const uint32_t start = 16777216u + 23168u * (uint32_t)m0;
    for (int i = 0; i < 32; i++) acc[i] = start;
    for (int t = 0; t < n; t++) {
        const int32_t* k = basis_of[pos[t]];
        const uint32_t c = (uint32_t)val[t];
        for (int i = 0; i < 32; i++) acc[i] += c * (uint32_t)k[i];
    }
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 8; x++) out[y * stride + x] = clamp_sample(acc[y * 8 + x]);
}

#ifdef BLOCKDEC_X86
__attribute__((target("avx2"))) void inverse_transform_terms_avx2(int32_t m0, const uint8_t* pos,
                                                                  const int32_t* val, int n,
                                                                  uint8_t* out, ptrdiff_t stride) {
    __m256i a0 = _mm256_set1_epi32((int32_t)(16777216u + 23168u * (uint32_t)m0));
    __m256i a1 = a0, a2 = a0, a3 = a0;
    for (int t = 0; t < n; t++) {
        const __m256i c = _mm256_set1_epi32(val[t]);
        const __m256i* k = (const __m256i*)basis_of[pos[t]];
        a0 = _mm256_add_epi32(a0, _mm256_mullo_epi32(c, _mm256_load_si256(k)));
        a1 = _mm256_add_epi32(a1, _mm256_mullo_epi32(c, _mm256_load_si256(k + 1)));
        a2 = _mm256_add_epi32(a2, _mm256_mullo_epi32(c, _mm256_load_si256(k + 2)));
        a3 = _mm256_add_epi32(a3, _mm256_mullo_epi32(c, _mm256_load_si256(k + 3)));
    }
    // Shifted sums fit in 16 bits: the signed pack is lossless and the
    // unsigned byte pack is the clamp. The packs interleave 128-bit halves,
    // which the dword permute puts back into row order.
    const __m256i w01 = _mm256_packs_epi32(_mm256_srai_epi32(a0, 17), _mm256_srai_epi32(a1, 17));
    const __m256i w23 = _mm256_packs_epi32(_mm256_srai_epi32(a2, 17), _mm256_srai_epi32(a3, 17));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(w01, w23),
                                                      _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    const __m128i r01 = _mm256_castsi256_si128(bytes);
    const __m128i r23 = _mm256_extracti128_si256(bytes, 1);
    _mm_storel_epi64((__m128i*)out, r01);
    _mm_storel_epi64((__m128i*)(out + stride), _mm_unpackhi_epi64(r01, r01));
    _mm_storel_epi64((__m128i*)(out + 2 * stride), r23);
    _mm_storel_epi64((__m128i*)(out + 3 * stride), _mm_unpackhi_epi64(r23, r23));
}

// AVX2 layout: the output columns pair up as x and 7 - x (even columns u
// contribute equally to both, odd ones with opposite signs), so every row
// sum needs only 4 lanes and two of them share a register:
//   PQ = [P | Q] from rows 0 +/- 2, UV = [U | V] from rows 1 and 3,
// kept apart for even and odd u. Per column u that is three multiplies.
alignas(32) static int32_t kernel_pq[8][8];   // [K0 | K0]
alignas(32) static int32_t kernel_uv1[8][8];  // [K1 | K2], times row 1
alignas(32) static int32_t kernel_uv3[8][8];  // [K2 | -K1], times row 3

// 16-bit forms for blocks whose inputs fit in 16 bits, multiplied with
// vpmaddwd (two exact products summed per lane). Class 0 entries fit in 16
// bits, so two columns share a lane: pairs (0,2), (1,3), (4,6), (5,7).
// Class 1 entries reach 41986, so each product there is m*Ka + m*Kb with
// Ka + Kb = K, both halves below 32768.
alignas(32) static int16_t kernel_pq16[4][16];
alignas(32) static int16_t kernel_uv1_16[8][16];
alignas(32) static int16_t kernel_uv3_16[8][16];
alignas(32) static uint8_t shuffle_pq[2][32];
alignas(32) static uint8_t shuffle_r1[4][32];
alignas(32) static uint8_t shuffle_r3[4][32];

static void put_split(int16_t* lane, int32_t k) {
    lane[0] = (int16_t)(k / 2);
    lane[1] = (int16_t)(k - k / 2);
}

static void build_avx2_kernel() {
    static const int pair_u[4][2] = {{0, 2}, {1, 3}, {4, 6}, {5, 7}};
    for (int p = 0; p < 4; p++)
        for (int x = 0; x < 8; x++) {
            kernel_pq16[p][2 * x] = (int16_t)kernel[0][pair_u[p][0]][x % 4];
            kernel_pq16[p][2 * x + 1] = (int16_t)kernel[0][pair_u[p][1]][x % 4];
        }
    for (int u = 0; u < 8; u++)
        for (int x = 0; x < 4; x++) {
            put_split(&kernel_uv1_16[u][2 * x], kernel[1][u][x]);
            put_split(&kernel_uv1_16[u][2 * x + 8], kernel[2][u][x]);
            put_split(&kernel_uv3_16[u][2 * x], kernel[2][u][x]);
            put_split(&kernel_uv3_16[u][2 * x + 8], -kernel[1][u][x]);
        }
    // Byte shuffles within each 128-bit half. The [P | Q] source half holds
    // 16-bit a0..a3 then b0..b3; the row source holds r1 then r3.
    for (int lane = 0; lane < 8; lane++) {
        int half = lane / 4, at = lane * 4;
        for (int odd = 0; odd < 2; odd++) {
            int w0 = half * 4 + odd, w1 = w0 + 2;
            shuffle_pq[odd][at] = (uint8_t)(2 * w0);
            shuffle_pq[odd][at + 1] = (uint8_t)(2 * w0 + 1);
            shuffle_pq[odd][at + 2] = (uint8_t)(2 * w1);
            shuffle_pq[odd][at + 3] = (uint8_t)(2 * w1 + 1);
        }
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++) {
                shuffle_r1[i][at + j] = (uint8_t)(2 * i + (j & 1));
                shuffle_r3[i][at + j] = (uint8_t)(8 + 2 * i + (j & 1));
            }
    }
    for (int u = 0; u < 8; u++)
        for (int x = 0; x < 4; x++) {
            kernel_pq[u][x] = kernel_pq[u][x + 4] = kernel[0][u][x];
            kernel_uv1[u][x] = kernel[1][u][x];
            kernel_uv1[u][x + 4] = kernel[2][u][x];
            kernel_uv3[u][x] = kernel[2][u][x];
            kernel_uv3[u][x + 4] = -kernel[1][u][x];
        }
}

#define KLOAD(table, u) _mm256_load_si256((const __m256i*)table[u])
#define MAC(acc, v, k) acc = _mm256_add_epi32(acc, _mm256_mullo_epi32(v, k))
// Column u taken from a [lo4 | lo4]-style source with lane index i = u % 4.
#define STEP_PQ(u, src, i, acc) MAC(acc, _mm256_shuffle_epi32(src, (i) * 0x55), KLOAD(kernel_pq, u))
#define STEP_R1(u, s1, i, acc) MAC(acc, _mm256_shuffle_epi32(s1, (i) * 0x55), KLOAD(kernel_uv1, u))
#define STEP_UV(u, s1, s3, i, acc)                                                 \
    do {                                                                           \
        MAC(acc, _mm256_shuffle_epi32(s1, (i) * 0x55), KLOAD(kernel_uv1, u));      \
        MAC(acc, _mm256_shuffle_epi32(s3, (i) * 0x55), KLOAD(kernel_uv3, u));      \
    } while (0)

__attribute__((target("avx2"))) void inverse_transform_avx2(const int32_t m[32], uint8_t* out,
                                                            ptrdiff_t stride) {
    const __m256i r0 = _mm256_loadu_si256((const __m256i*)m);
    const __m256i r1 = _mm256_loadu_si256((const __m256i*)(m + 8));
    const __m256i r2 = _mm256_loadu_si256((const __m256i*)(m + 16));
    const __m256i r3 = _mm256_loadu_si256((const __m256i*)(m + 24));
    const __m256i a = _mm256_add_epi32(r0, r2);
    const __m256i b = _mm256_sub_epi32(r0, r2);
    const __m256i odd_rows = _mm256_or_si256(r1, r3);
    const __m256i all = _mm256_or_si256(_mm256_or_si256(r0, r2), odd_rows);
    const bool high_cols = !_mm256_testz_si256(all, _mm256_setr_epi32(0, 0, 0, 0, -1, -1, -1, -1));
    const bool has_odd = !_mm256_testz_si256(odd_rows, odd_rows);

    __m256i pq_e = _mm256_set1_epi32(16777216), pq_o = _mm256_setzero_si256();
    __m256i uv_e = _mm256_setzero_si256(), uv_o = _mm256_setzero_si256();
    const __m256i bias = _mm256_set1_epi32(32768);
    const __m256i wide = _mm256_or_si256(
        _mm256_or_si256(_mm256_add_epi32(a, bias), _mm256_add_epi32(b, bias)),
        _mm256_or_si256(_mm256_add_epi32(r1, bias), _mm256_add_epi32(r3, bias)));
    if (_mm256_testz_si256(wide, _mm256_set1_epi32((int)0xFFFF0000u))) {
        // Every input fits in 16 bits: multiply-add pairs.
        const __m256i ab16 = _mm256_packs_epi32(a, b);  // halves: a0..3 b0..3 | a4..7 b4..7
        const __m256i sh_even = KLOAD(shuffle_pq, 0), sh_odd = KLOAD(shuffle_pq, 1);
        __m256i src = _mm256_permute2x128_si256(ab16, ab16, 0x00);
        pq_e = _mm256_add_epi32(pq_e, _mm256_madd_epi16(_mm256_shuffle_epi8(src, sh_even), KLOAD(kernel_pq16, 0)));
        pq_o = _mm256_add_epi32(pq_o, _mm256_madd_epi16(_mm256_shuffle_epi8(src, sh_odd), KLOAD(kernel_pq16, 1)));
        if (high_cols) {
            src = _mm256_permute2x128_si256(ab16, ab16, 0x11);
            pq_e = _mm256_add_epi32(pq_e, _mm256_madd_epi16(_mm256_shuffle_epi8(src, sh_even), KLOAD(kernel_pq16, 2)));
            pq_o = _mm256_add_epi32(pq_o, _mm256_madd_epi16(_mm256_shuffle_epi8(src, sh_odd), KLOAD(kernel_pq16, 3)));
        }
        if (has_odd) {
            const __m256i r13 = _mm256_packs_epi32(r1, r3);  // halves: r1 r3 of u 0..3 | 4..7
            const bool has_r3 = !_mm256_testz_si256(r3, r3);
            for (int half = 0; half < (high_cols ? 2 : 1); half++) {
                src = half ? _mm256_permute2x128_si256(r13, r13, 0x11)
                           : _mm256_permute2x128_si256(r13, r13, 0x00);
                for (int i = 0; i < 4; i++) {
                    int u = half * 4 + i;
                    __m256i t = _mm256_madd_epi16(_mm256_shuffle_epi8(src, KLOAD(shuffle_r1, i)),
                                                  KLOAD(kernel_uv1_16, u));
                    if (has_r3)
                        t = _mm256_add_epi32(t, _mm256_madd_epi16(
                                                    _mm256_shuffle_epi8(src, KLOAD(shuffle_r3, i)),
                                                    KLOAD(kernel_uv3_16, u)));
                    if (i & 1)
                        uv_o = _mm256_add_epi32(uv_o, t);
                    else
                        uv_e = _mm256_add_epi32(uv_e, t);
                }
            }
        }
    } else {
        const __m256i ab_lo = _mm256_permute2x128_si256(a, b, 0x20);  // [a0..3 | b0..3]
        STEP_PQ(0, ab_lo, 0, pq_e);
        STEP_PQ(1, ab_lo, 1, pq_o);
        STEP_PQ(2, ab_lo, 2, pq_e);
        STEP_PQ(3, ab_lo, 3, pq_o);
        if (high_cols) {
            const __m256i ab_hi = _mm256_permute2x128_si256(a, b, 0x31);
            STEP_PQ(4, ab_hi, 0, pq_e);
            STEP_PQ(5, ab_hi, 1, pq_o);
            STEP_PQ(6, ab_hi, 2, pq_e);
            STEP_PQ(7, ab_hi, 3, pq_o);
        }
        if (has_odd) {
            // Row 3 is zero in most coded blocks: skip its multiplies then.
            const __m256i s1 = _mm256_permute2x128_si256(r1, r1, 0x00);
            if (_mm256_testz_si256(r3, r3)) {
                STEP_R1(0, s1, 0, uv_e);
                STEP_R1(1, s1, 1, uv_o);
                STEP_R1(2, s1, 2, uv_e);
                STEP_R1(3, s1, 3, uv_o);
                if (high_cols) {
                    const __m256i t1 = _mm256_permute2x128_si256(r1, r1, 0x11);
                    STEP_R1(4, t1, 0, uv_e);
                    STEP_R1(5, t1, 1, uv_o);
                    STEP_R1(6, t1, 2, uv_e);
                    STEP_R1(7, t1, 3, uv_o);
                }
            } else {
                const __m256i s3 = _mm256_permute2x128_si256(r3, r3, 0x00);
                STEP_UV(0, s1, s3, 0, uv_e);
                STEP_UV(1, s1, s3, 1, uv_o);
                STEP_UV(2, s1, s3, 2, uv_e);
                STEP_UV(3, s1, s3, 3, uv_o);
                if (high_cols) {
                    const __m256i t1 = _mm256_permute2x128_si256(r1, r1, 0x11);
                    const __m256i t3 = _mm256_permute2x128_si256(r3, r3, 0x11);
                    STEP_UV(4, t1, t3, 0, uv_e);
                    STEP_UV(5, t1, t3, 1, uv_o);
                    STEP_UV(6, t1, t3, 2, uv_e);
                    STEP_UV(7, t1, t3, 3, uv_o);
                }
            }
        }
    }
    // [y0 | y1] and [y3 | y2], first for x = 0..3, then mirrored for 7..4.
    const __m256i s_e = _mm256_add_epi32(pq_e, uv_e), s_o = _mm256_add_epi32(pq_o, uv_o);
    const __m256i d_e = _mm256_sub_epi32(pq_e, uv_e), d_o = _mm256_sub_epi32(pq_o, uv_o);
    __m256i a1 = _mm256_srai_epi32(_mm256_add_epi32(s_e, s_o), 17);
    __m256i a2 = _mm256_srai_epi32(_mm256_shuffle_epi32(_mm256_sub_epi32(s_e, s_o), 0x1B), 17);
    __m256i b1 = _mm256_srai_epi32(_mm256_add_epi32(d_e, d_o), 17);
    __m256i b2 = _mm256_srai_epi32(_mm256_shuffle_epi32(_mm256_sub_epi32(d_e, d_o), 0x1B), 17);
    // Shifted values fit in 16 bits, so the signed pack is lossless and the
    // unsigned byte pack is exactly the clamp to 0..255.
    __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(a1, a2), _mm256_packs_epi32(b1, b2));
    __m128i lo = _mm256_castsi256_si128(bytes);        // [y0 | y3]
    __m128i hi = _mm256_extracti128_si256(bytes, 1);   // [y1 | y2]
    _mm_storel_epi64((__m128i*)out, lo);
    _mm_storel_epi64((__m128i*)(out + stride), hi);
    _mm_storel_epi64((__m128i*)(out + 2 * stride), _mm_unpackhi_epi64(hi, hi));
    _mm_storel_epi64((__m128i*)(out + 3 * stride), _mm_unpackhi_epi64(lo, lo));
}

bool cpu_has_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
#else
void inverse_transform_avx2(const int32_t m[32], uint8_t* out, ptrdiff_t stride) {
    inverse_transform_scalar(m, out, stride);
}
void inverse_transform_terms_avx2(int32_t m0, const uint8_t* pos, const int32_t* val, int n,
                                  uint8_t* out, ptrdiff_t stride) {
    inverse_transform_terms_scalar(m0, pos, val, n, out, stride);
}
static void build_avx2_kernel() {}
bool cpu_has_avx2() { return false; }
#endif

inverse_transform_fn inverse_transform = inverse_transform_scalar;
inverse_transform_terms_fn inverse_transform_terms = inverse_transform_terms_scalar;

void init_inverse_transform() {
    build_kernel();
    build_basis();
    build_avx2_kernel();
    const bool avx2 = cpu_has_avx2();
    inverse_transform = avx2 ? inverse_transform_avx2 : inverse_transform_scalar;
    inverse_transform_terms = avx2 ? inverse_transform_terms_avx2 : inverse_transform_terms_scalar;
}

void inverse_transform_dc(int32_t m0, uint8_t* out, ptrdiff_t stride) {
    uint8_t s = clamp_sample(16777216u + 23168u * (uint32_t)m0);
    uint64_t row = 0x0101010101010101ull * s;
    for (int y = 0; y < 4; y++) memcpy(out + y * stride, &row, 8);
}
