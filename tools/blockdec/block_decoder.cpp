#include "block_decoder.h"

#include <string.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "inverse_transform.h"
#include "symbol_decoder.h"

const uint8_t scan_to_matrix[32] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 25, 18, 11, 4,  5,  12,
    19, 26, 27, 20, 13, 6,  7,  14, 21, 28, 29, 22, 15, 23, 30, 31};

void block_quant_init(block_quant& q, const uint8_t* tables64) {
    for (int c = 0; c < 2; c++) {
        for (int k = 0; k < 32; k++) {
            q.mul[c][k] = (uint32_t)tables64[c * 32 + k] + 1;
        }
    }
}

int32_t decode_dc(bit_reader& r, const huff_table& t) { return dc_symbol(r, t); }

int decode_ac(bit_reader& r, const huff_table& t, int32_t& value) { return ac_symbol(r, t, value); }

// Plain vector stores: a 128-byte memset here compiles to a string
// instruction whose start-up cost is a large part of a block's time.
static inline void clear_coefficients(int32_t m[32]) {
#ifdef __SSE2__
    // Written out: the compiler turns a loop of zero stores back into memset.
    const __m128i z = _mm_setzero_si128();
    __m128i* p = (__m128i*)m;
    _mm_storeu_si128(p, z);
    _mm_storeu_si128(p + 1, z);
    _mm_storeu_si128(p + 2, z);
    _mm_storeu_si128(p + 3, z);
    _mm_storeu_si128(p + 4, z);
    _mm_storeu_si128(p + 5, z);
    _mm_storeu_si128(p + 6, z);
    _mm_storeu_si128(p + 7, z);
#else
    for (int i = 0; i < 32; i++) m[i] = 0;
#endif
}

// The reader lives in locals for the whole block: stores into m could
// otherwise alias its fields and force it through memory on every symbol.
template <int chroma, bool unchecked>
static inline bool decode_coefficients_of(bit_reader& reader, int32_t& dc_pred,
                                          const block_quant& q, int32_t m[32],
                                          block_terms& terms) {
    const huff_table& dc_table = huff_tables(chroma ? HUFF_CHROMA_DC : HUFF_LUMA_DC);
    const huff_table& ac_table = huff_tables(chroma ? HUFF_CHROMA_AC : HUFF_LUMA_AC);
    const uint32_t* mul = q.mul[chroma];
    clear_coefficients(m);
    bit_reader r = reader;

    int32_t level = (int32_t)((uint32_t)dc_symbol<unchecked>(r, dc_table) + (uint32_t)dc_pred);
    dc_pred = level;
    m[0] = (int32_t)((uint32_t)level * mul[0]);

    int n = 0;
    int k = 1;
    for (;;) {
        int32_t value = 0;
        int run = ac_symbol<unchecked>(r, ac_table, value);
        if (run < 0) break;
        if (__builtin_expect(run < 16 && k + run < 31, 1)) {
            // The common case: the value lands before the last position.
            k += run;
            const int32_t c = (int32_t)((uint32_t)value * mul[k]) >> (!chroma && k == 1);
            const int at = scan_to_matrix[k];
            m[at] = c;
            terms.pos[n] = (uint8_t)at;
            terms.val[n] = c;
            n++;
            k++;
            continue;
        }
        if (run == 16) {
            k = k <= 16 ? k + 16 : 32;
        } else {
            // A run reaching past the last position puts the value there.
            const int32_t c = (int32_t)((uint32_t)value * mul[31]);
            m[scan_to_matrix[31]] = c;
            terms.pos[n] = scan_to_matrix[31];
            terms.val[n] = c;
            n++;
            k = 32;
        }
        if (k > 31) {
            // The block's own end-of-block code follows a full block.
            ac_symbol<unchecked>(r, ac_table, value);
            break;
        }
    }
    reader = r;
    terms.count = n;
    return n > 0;
}

bool decode_coefficients(bit_reader& r, int32_t& dc_pred, int chroma, const block_quant& q,
                         int32_t m[32], block_terms& t) {
    // Away from the end of the data a whole block can be read without
    // testing for it on every symbol.
    if (r.ptr + BIT_READER_BLOCK_BYTES <= r.fast_end)
        return chroma ? decode_coefficients_of<1, true>(r, dc_pred, q, m, t)
                      : decode_coefficients_of<0, true>(r, dc_pred, q, m, t);
    return chroma ? decode_coefficients_of<1, false>(r, dc_pred, q, m, t)
                  : decode_coefficients_of<0, false>(r, dc_pred, q, m, t);
}

bool decode_coefficients(bit_reader& r, int32_t& dc_pred, int chroma, const block_quant& q,
                         int32_t m[32]) {
    block_terms t;
    return decode_coefficients(r, dc_pred, chroma, q, m, t);
}

void decode_block(bit_reader& r, int32_t& dc_pred, int chroma, const block_quant& q,
                  uint8_t* out, ptrdiff_t stride) {
    alignas(32) int32_t m[32];
    block_terms t;
    if (!decode_coefficients(r, dc_pred, chroma, q, m, t))
        inverse_transform_dc(m[0], out, stride);
    else if (t.count <= SPARSE_TERMS_MAX)
        inverse_transform_terms(m[0], t.pos, t.val, t.count, out, stride);
    else
        inverse_transform(m, out, stride);
}
