/*
 * Decodes record streams literally and slowly, so tests can compare the real decoder's output with
 * it. ref_run reads each 16-byte header and removes all-zero 8-byte words from the payload. For
 * each block it then chains ref_decode_coefficients (window, tree walk, run expansion, DC
 * prediction), ref_dequantise with the 64 table bytes at the payload's end, and ref_transform's
 * full sum over a basis built once from ref_basis. Each record yields a little-endian length
 * followed by the frame, or -1 when it is skipped. A ref_reader's p and b are byte and bit
 * positions that only move forward.
 */
#include "reference_decoder.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "../huffman_tables.h"
#include "../inverse_transform.h"

// Row v, column u of the 4x8 matrix takes scan-order coefficient scan_index[v][u]; matrix position
// (1, 0), for example, is filled from scan index 2.
static const int scan_index[4][8] = {
    {0, 1, 5, 6, 13, 14, 21, 22},
    {2, 4, 7, 12, 15, 20, 23, 28},
    {3, 8, 11, 16, 19, 24, 27, 29},
    {9, 10, 17, 18, 25, 26, 30, 31},
};

// Gives 32 bits MSB first, starting at bit b of byte p; the byte after them supplies the bits
// shifted in. Near limit fewer bytes are read and the rest count as zero: at limit - 1 and at
// limit only the byte at p is read, and past limit the window is 0. With b = 3 the result is the
// four bytes shifted left by 3 plus the top 3 bits of x.
uint32_t ref_window(const ref_reader& r) {
    const int32_t p = r.p, L = r.limit;
    const uint8_t* s = r.stream;
    uint32_t w = 0, x = 0;
    if (p < L - 4) {
        w = (uint32_t)s[p] << 24 | (uint32_t)s[p + 1] << 16 | (uint32_t)s[p + 2] << 8 | s[p + 3];
        x = s[p + 4];
    } else if (p == L - 4) {
        w = (uint32_t)s[p] << 24 | (uint32_t)s[p + 1] << 16 | (uint32_t)s[p + 2] << 8 | s[p + 3];
    } else if (p == L - 3) {
        w = (uint32_t)s[p] << 24 | (uint32_t)s[p + 1] << 16 | (uint32_t)s[p + 2] << 8;
    } else if (p == L - 2) {
        w = (uint32_t)s[p] << 24 | (uint32_t)s[p + 1] << 16;
    } else if (p == L - 1 || p == L) {
        w = (uint32_t)s[p] << 24;
    }
    if (r.b > 0) w = (w << r.b) + (x >> (8 - r.b));
    return w;
}

// With b = 6 and 5 bits, t = 11 moves p on by one byte and leaves b = 3.
static void advance(ref_reader& r, int bits) {
    int t = r.b + bits;
    r.p += t / 8;
    r.b = t % 8;
}

// Returns the leaf or nullptr for an invalid code.
static const huff_node* walk(const huff_table& t, uint32_t w) {
    // Starts at root node 0 and takes child 0 or 1 by the window's top bit. A node whose
    // code_length is not -1 is a leaf, and codes longer than 16 bits fail like a missing child.
    int node = 0;
    for (int i = 0; i < 16; i++) {
        int c = t.nodes[node].child[w >> 31];
        if (c == -1) return nullptr;
        if (t.nodes[c].code_length != -1) return &t.nodes[c];
        w <<= 1;
        node = c;
    }
    return nullptr;
}

// Reads the s bits after the n code bits. A leading 1 means a positive value as it stands;
// otherwise the value is negative, so bits 010 with s = 3 give 2 - 7 = -5.
static int32_t value_bits(uint32_t w, int n, int s) {
    if (s == 0) return 0;
    uint32_t v = (w << n) >> (32 - s);
    if (v >> (s - 1)) return (int32_t)v;
    return (int32_t)v - (int32_t)((1u << s) - 1);
}

int32_t ref_decode_dc(ref_reader& r, const huff_table& t) {
    uint32_t w = ref_window(r);
    const huff_node* leaf = walk(t, w);
    // An invalid DC code costs one bit and decodes as a zero difference.
    if (!leaf) {
        advance(r, 1);
        return 0;
    }
    int32_t v = value_bits(w, leaf->code_length, leaf->extra_bits);
    advance(r, leaf->code_length + leaf->extra_bits);
    return v;
}

// Invalid AC codes: one bit, end of block (the program's choice).
int ref_decode_ac(ref_reader& r, const huff_table& t, int32_t& value) {
    uint32_t w = ref_window(r);
    const huff_node* leaf = walk(t, w);
    if (!leaf) {
        advance(r, 1);
        return -1;
    }
    if (leaf->extra_bits) value = value_bits(w, leaf->code_length, leaf->extra_bits);
    advance(r, leaf->code_length + leaf->extra_bits);
    return leaf->run;
}

void ref_decode_coefficients(ref_reader& r, int chroma, int32_t& dc_pred, int32_t c[32]) {
    const huff_table& dct = huff_tables(chroma ? HUFF_CHROMA_DC : HUFF_LUMA_DC);
    const huff_table& act = huff_tables(chroma ? HUFF_CHROMA_AC : HUFF_LUMA_AC);
    for (int i = 0; i < 32; i++) c[i] = 0;
    int32_t value = 0;
    c[0] = ref_decode_dc(r, dct);
    int k = 1;
    for (;;) {
        int run = ref_decode_ac(r, act, value);
        if (run == -1) {
            for (int i = k; i < 32; i++) c[i] = 0;
            break;
        }
        if (run == 0) {
            c[k++] = value;
        } else if (run == 16) {
            if (k <= 16) {
                for (int i = k; i < k + 16; i++) c[i] = 0;
                k += 16;
            } else {
                for (int i = k; i < 32; i++) c[i] = 0;
                k = 32;
            }
        } else {
            // Runs are cut so the value lands at 31 at the latest: run 3 at k = 29 zeroes 29 and
            // 30, puts the value at 31 and leaves k = 32.
            int n = run < 31 - k ? run : 31 - k;
            for (int i = k; i < k + n; i++) c[i] = 0;
            c[k + n] = value;
            k = k + n + 1;
        }
        // A full block is followed by one more AC code, which is read and ignored; the encoder
        // always writes it.
        if (k > 31) {
            ref_decode_ac(r, act, value);
            break;
        }
    }
    // The DC is a difference from the previous block of the same component, summed in unsigned
    // arithmetic so it wraps.
    int32_t level = (int32_t)((uint32_t)c[0] + (uint32_t)dc_pred);
    dc_pred = level;
    c[0] = level;
}

void ref_dequantise(const int32_t c[32], int chroma, const uint8_t* tables64, int32_t m[32]) {
    // Chroma uses the second 32 table bytes. Each multiplier is the byte plus one (1 to 256), and
    // luma's scan index 1 product is then halved.
    const uint8_t* q = tables64 + (chroma ? 32 : 0);
    int32_t d[32];
    for (int k = 0; k < 32; k++) d[k] = (int32_t)((uint32_t)c[k] * (uint32_t)(q[k] + 1));
    if (!chroma) d[1] >>= 1;
    for (int v = 0; v < 4; v++)
        for (int u = 0; u < 8; u++) m[v * 8 + u] = d[scan_index[v][u]];
}

// Magnitude class of |cos| among the factors the transform uses.
static int factor_class(double f) {
    static const double pi = 3.14159265358979323846;
    const double values[7] = {1 / sqrt(2.0),      cos(pi / 8),        cos(3 * pi / 8),
                              cos(pi / 16),       cos(3 * pi / 16),   cos(5 * pi / 16),
                              cos(7 * pi / 16)};
    int best = 0;
    for (int i = 1; i < 7; i++)
        if (fabs(f - values[i]) < fabs(f - values[best])) best = i;
    return best;
}

int32_t ref_basis(int y, int x, int v, int u) {
    static const double pi = 3.14159265358979323846;
    // Rows use pi/8 steps and columns pi/16 steps, so every cosine sits on one of the seven
    // magnitudes and is never zero. For y = 1, v = 1, x = 0, u = 1 both cosines are positive and
    // the result is transform_magnitude[2][3].
    double cv = v ? cos((2 * y + 1) * v * pi / 8) : 1 / sqrt(2.0);
    double cu = u ? cos((2 * x + 1) * u * pi / 16) : 1 / sqrt(2.0);
    int sign = (cv < 0) != (cu < 0) ? -1 : 1;
    return sign * transform_magnitude[factor_class(fabs(cv))][factor_class(fabs(cu))];
}

void ref_transform(const int32_t m[32], uint8_t out[32]) {
    static int32_t basis[4][8][4][8];
    static bool built = false;
    if (!built) {
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 8; x++)
                for (int v = 0; v < 4; v++)
                    for (int u = 0; u < 8; u++) basis[y][x][v][u] = ref_basis(y, x, v, u);
        built = true;
    }
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 8; x++) {
            // 2^24 is 128 << 17, so an all-zero matrix gives exactly 128. The sum wraps modulo
            // 2^32 and is then read as signed before the shift and the clamp to 0..255.
            uint32_t acc = 16777216u;
            for (int v = 0; v < 4; v++)
                for (int u = 0; u < 8; u++)
                    acc += (uint32_t)basis[y][x][v][u] * (uint32_t)m[v * 8 + u];
            int32_t s = (int32_t)acc >> 17;
            out[y * 8 + x] = (uint8_t)(s < 0 ? 0 : s > 255 ? 255 : s);
        }
}

static int32_t le32(const uint8_t* p) {
    return (int32_t)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
                     (uint32_t)p[3] << 24);
}

static void put32(std::vector<uint8_t>& out, int32_t v) {
    for (int i = 0; i < 4; i++) out.push_back((uint8_t)((uint32_t)v >> (8 * i)));
}

// Samples no block reaches are 0; blocks are clipped to their plane.
static void place(std::vector<uint8_t>& frame, size_t base, int32_t stride, int32_t cols,
                  int32_t rows, int32_t x, int32_t y, const uint8_t block[32]) {
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 8; j++)
            if (x + j < cols && y + i < rows)
                frame[base + (size_t)(y + i) * stride + x + j] = block[i * 8 + j];
}

ref_result ref_run(const std::vector<uint8_t>& in, const char* program) {
    ref_result res;
    size_t pos = 0;
    char msg[512];
    for (;;) {
        // Fewer than 16 bytes left ends the stream quietly with status 0, and so does a cut-off
        // payload below.
        if (pos + 16 > in.size()) return res;
        int32_t width = le32(&in[pos]), height = le32(&in[pos + 4]);
        int32_t swap_uv = le32(&in[pos + 8]), size = le32(&in[pos + 12]);
        pos += 16;
        // Compared unsigned, so a negative size also counts as oversized and stops the whole
        // stream.
        if ((uint32_t)size > 200000u) {
            snprintf(msg, sizeof msg, "%s: error: src_buf too small, need: %d\n", program, size);
            res.messages += msg;
            res.status = 2;
            return res;
        }
        if (pos + (size_t)size > in.size()) return res;
        std::vector<uint8_t> payload(in.begin() + pos, in.begin() + pos + size);
        pos += size;

        int32_t out_size = -1;
        std::vector<uint8_t> frame;
        // Out-of-bounds records have already consumed their payload, so the next header is still
        // found; they are written as -1.
        if (width < 1 || width > 32767 || height < 1 || height > 32767) {
            snprintf(msg, sizeof msg, "%s: error: width or height out of bounds\n", program);
            res.messages += msg;
        } else {
            int64_t exact = 3LL * width * height;
            // The product is cut to 32 bits and read as signed before halving. 16x8 gives 192;
            // 1024x768 gives 1179648, which is over the limit.
            int32_t fs = (int32_t)(uint32_t)(uint64_t)exact / 2;
            if (fs < 0 || fs > 500000) {
                snprintf(msg, sizeof msg, "%s: error: dest_buf too small, need: %d\n", program,
                         fs);
                res.messages += msg;
            } else {
                // Zero-word removal over whole words, the last one zero-extended.
                std::vector<uint8_t> words = payload;
                // The last partial word is zero-padded before the test, and e subtracts 8 for each
                // dropped word. 80 zero bytes drop ten words and leave e = 0, a silent -1.
                if (size > 0) words.resize(((size - 1) / 8 + 1) * 8, 0);
                std::vector<uint8_t> kept;
                int dropped = 0;
                for (size_t i = 0; i < words.size(); i += 8) {
                    bool zero = true;
                    for (int j = 0; j < 8; j++) zero = zero && words[i + j] == 0;
                    if (zero)
                        dropped++;
                    else
                        kept.insert(kept.end(), words.begin() + i, words.begin() + i + 8);
                }
                int32_t e = size - 8 * dropped;
                // 72 is the 8-byte header plus the 64 table bytes.
                if (e >= 72) {
                    kept.resize(e);
                    // The reader starts at byte 8 with limit e, so the window can reach kept[e +
                    // 8]; these 16 zero bytes make every read past the payload see zeros.
                    kept.resize(e + 16, 0);  // past the payload: zeros
                    const uint8_t* tables = &kept[e - 64];
                    ref_reader r = {&kept[8], 0, 0, e};
                    int32_t pred[3] = {0, 0, 0};
                    // Y comes first, then two chroma planes cw wide, each a quarter of Y; swap_uv
                    // exchanges which decoded plane goes first. With width 1, cw and crows are 0,
                    // so chroma blocks are decoded but never placed.
                    int32_t wh = width * height, cw = width / 2, cs = wh / 4;
                    int32_t crows = cw ? cs / cw : 0;
                    size_t c1 = (size_t)wh, c2 = (size_t)(wh + cs);
                    if (swap_uv) std::swap(c1, c2);
                    frame.assign((size_t)fs, 0);
                    auto block = [&](int chroma, int32_t& pr, uint8_t out[32]) {
                        int32_t c[32], m[32];
                        ref_decode_coefficients(r, chroma, pr, c);
                        ref_dequantise(c, chroma, tables, m);
                        ref_transform(m, out);
                    };
                    uint8_t b[32];
                    // In each 8-row stripe: the top luma row, then per 16 columns the two chroma
                    // blocks and two lower luma blocks. Blocks overhanging the frame still consume
                    // bits.
                    for (int32_t row = 0; row < height; row += 8) {
                        for (int32_t x = 0; x < width; x += 8) {
                            block(0, pred[0], b);
                            place(frame, 0, width, width, height, x, row, b);
                        }
                        for (int32_t x = 0; x < width; x += 16) {
                            block(1, pred[1], b);
                            place(frame, c1, cw, cw, crows, x / 2, row / 2, b);
                            block(1, pred[2], b);
                            place(frame, c2, cw, cw, crows, x / 2, row / 2, b);
                            block(0, pred[0], b);
                            place(frame, 0, width, width, height, x, row + 4, b);
                            block(0, pred[0], b);
                            place(frame, 0, width, width, height, x + 8, row + 4, b);
                        }
                    }
                    res.last_end_position = r.p;
                    // The frame is kept only when the reader ends near e; for e = 200, any end
                    // position up to 1097 passes.
                    if (r.p >= e - 961 && r.p <= e + 897) out_size = fs;
                }
            }
        }
        // Every record, decoded or not, gets a length word; -1 is followed by nothing.
        put32(res.out, out_size);
        if (out_size >= 0) res.out.insert(res.out.end(), frame.begin(), frame.end());
    }
}
