/*
 * Builds encoded payloads that the decoder reads, for tests and fuzz seeds. encode_payload walks
 * the blocks in the decoder's order and fetches each 4x8 block with edge replication.
 * quantise_block projects that block on a floating-point basis and divides by each table byte plus
 * one. encode_block writes DC differences and zero-run AC symbols with canonical Huffman codes
 * into a bit_writer. assemble_payload frames the bits with an 8-byte header and the 64 table
 * bytes, optionally inserting zero words, and append_record adds the 16-byte header.
 */
#include "test_encoder.h"

#include <math.h>
#include <string.h>

#include "../block_decoder.h"
#include "../huffman_tables.h"

static const double pi = 3.14159265358979323846;

enc_settings enc_settings_for_quality(int quality) {
    // A smooth base ramp over scan order; chroma coarser than luma.
    enc_settings s;
    // Quality below 50 scales up as 5000/quality; above 50 the scale falls to 0 at 100. At quality
    // 75 the scale is 50, so luma k = 0 gives (600 + 50)/100 = 6, stored as 5 because the decoder
    // multiplies by the byte plus one.
    int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
    for (int k = 0; k < 32; k++) {
        int lbase = 12 + 3 * k, cbase = 18 + 4 * k;
        int l = (lbase * scale + 50) / 100, c = (cbase * scale + 50) / 100;
        // Never a zero byte: eight of them in a row would be a dropped word.
        s.luma_q[k] = (uint8_t)(l < 2 ? 1 : l > 256 ? 255 : l - 1);
        s.chroma_q[k] = (uint8_t)(c < 2 ? 1 : c > 256 ? 255 : c - 1);
    }
    s.zero_word_every = 0;
    s.pad_before_tables = 0;
    return s;
}

void bit_writer::put(uint32_t bits, int len) {
    // Bits go out MSB first, and a byte is pushed each time eight have gathered.
    for (int i = len - 1; i >= 0; i--) {
        acc = (acc << 1) | ((bits >> i) & 1);
        if (++n == 8) {
            bytes.push_back((uint8_t)acc);
            acc = 0;
            n = 0;
        }
    }
}

void bit_writer::flush() {
    // Pads the last byte with zero bits.
    if (n) put(0, 8 - n);
}

// Codes of one length are consecutive, and each step to the next length doubles the counter. A
// symbol not in the list gets length 0 and writes nothing.
void huff_code(int table, int symbol, uint32_t& code, int& len) {
    const huff_list& list = huff_table_list(table);
    uint32_t c = 0;
    int k = 0;
    for (int l = 1; l <= 16; l++) {
        for (int i = 0; i < list.bits[l - 1]; i++, k++, c++) {
            if (list.values[k] == symbol) {
                code = c;
                len = l;
                return;
            }
        }
        c <<= 1;
    }
    code = 0;
    len = 0;
}

static int category(int32_t v) {
    // Gives the number of significant bits of |v|: 5 gives 3, and 0 gives 0.
    uint32_t a = (uint32_t)(v < 0 ? -v : v);
    int s = 0;
    while (a) {
        s++;
        a >>= 1;
    }
    return s;
}

static void put_value(bit_writer& w, int32_t v, int s) {
    if (s == 0) return;
    // Negatives are stored as v + 2^s - 1, so -5 with s = 3 becomes 010; the leading 0 marks the
    // sign for the decoder.
    uint32_t bits = v >= 0 ? (uint32_t)v : (uint32_t)(v + (1 << s) - 1);
    w.put(bits, s);
}

static void put_symbol(bit_writer& w, int table, int symbol) {
    uint32_t code;
    int len;
    huff_code(table, symbol, code, len);
    w.put(code, len);
}

void encode_block(bit_writer& w, const int32_t c[32], int chroma, int32_t& pred) {
    int dct = chroma ? HUFF_CHROMA_DC : HUFF_LUMA_DC;
    int act = chroma ? HUFF_CHROMA_AC : HUFF_LUMA_AC;
    // pred carries the previous DC of this component between calls.
    int32_t diff = c[0] - pred;
    pred = c[0];
    int s = category(diff);
    put_symbol(w, dct, s);
    put_value(w, diff, s);
    int run = 0;
    for (int k = 1; k < 32; k++) {
        if (c[k] == 0) {
            run++;
            continue;
        }
        // Runs over 15 are split into 0xF0 symbols of 16 zeros each. Trailing zeros are never
        // written; the closing symbol covers them.
        while (run > 15) {
            put_symbol(w, act, 0xF0);
            run -= 16;
        }
        s = category(c[k]);
        put_symbol(w, act, run << 4 | s);
        put_value(w, c[k], s);
        run = 0;
    }
    // Always: after a coefficient at position 31 the decoder still reads one.
    put_symbol(w, act, 0x00);
}

void quantise_block(const uint8_t samples[32], const uint8_t* q, int chroma, int32_t c[32]) {
    // basis[v*8+u][y*8+x], scaled for an orthonormal transform.
    static double basis[32][32];
    static int scan_of[32];
    static bool built = false;
    if (!built) {
        for (int v = 0; v < 4; v++)
            for (int u = 0; u < 8; u++)
                for (int y = 0; y < 4; y++)
                    for (int x = 0; x < 8; x++) {
                        double cv = v ? cos((2 * y + 1) * v * pi / 8) : 1 / sqrt(2.0);
                        double cu = u ? cos((2 * x + 1) * u * pi / 16) : 1 / sqrt(2.0);
                        basis[v * 8 + u][y * 8 + x] = cv * cu / (2 * sqrt(2.0));
                    }
        // scan_of inverts scan_to_matrix, turning a matrix position into its scan index.
        for (int k = 0; k < 32; k++) scan_of[scan_to_matrix[k]] = k;
        built = true;
    }
    for (int pos = 0; pos < 32; pos++) {
        double coef = 0;
        // Samples are shifted down by 128, matching the 128 the decoder adds back.
        for (int i = 0; i < 32; i++) coef += basis[pos][i] * (samples[i] - 128.0);
        int k = scan_of[pos];
        double mul = q[k] + 1.0;
        if (k == 1 && !chroma) mul /= 2;  // the decoder halves this product
        long r = lround(coef / mul);
        // DC is limited to ±2047 and AC to ±1023.
        long lim = k == 0 ? 2047 : 1023;
        c[k] = (int32_t)(r > lim ? lim : r < -lim ? -lim : r);
    }
}

static void fetch(const std::vector<uint8_t>& plane, int32_t stride, int32_t rows, int32_t x0,
                  int32_t y0, uint8_t out[32]) {
    if (stride <= 0 || rows <= 0) {  // frames too small to have chroma
        memset(out, 128, 32);
        return;
    }
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 8; j++) {
            // Blocks overhanging the plane repeat its last row and column.
            int32_t yy = y0 + i < rows ? y0 + i : rows - 1;
            int32_t xx = x0 + j < stride ? x0 + j : stride - 1;
            out[i * 8 + j] = plane[(size_t)yy * stride + xx];
        }
}

bool assemble_payload(const std::vector<uint8_t>& blocks, const uint8_t tables[64],
                      int zero_word_every, int pad_before_tables, std::vector<uint8_t>& payload) {
    std::vector<uint8_t> content = {'F', 'R', 'A', 'M', 'E', 'H', 'D', 'R'};
    content.insert(content.end(), blocks.begin(), blocks.end());
    content.insert(content.end(), (size_t)pad_before_tables, 0xFF);
    content.insert(content.end(), tables, tables + 64);
    payload.clear();
    size_t words = (content.size() + 7) / 8;
    for (size_t i = 0; i < words; i++) {
        size_t end = (i + 1) * 8 < content.size() ? (i + 1) * 8 : content.size();
        bool zero = true;
        for (size_t j = i * 8; j < end; j++) zero = zero && content[j] == 0;
        // The decoder would drop an all-zero word, including a zero-extended last one, so such
        // content is refused.
        if (zero) return false;
        // With zero_word_every 2, a zero word goes before content words 2, 4, 6 and so on, for the
        // decoder to strip.
        if (zero_word_every > 0 && i > 0 && i % (size_t)zero_word_every == 0)
            payload.insert(payload.end(), 8, 0);
        payload.insert(payload.end(), content.begin() + i * 8, content.begin() + end);
    }
    return true;
}

bool encode_payload(const enc_image& img, const enc_settings& s, std::vector<uint8_t>& payload) {
    bit_writer w;
    int32_t pred[3] = {0, 0, 0};
    const int32_t cw = img.width / 2, ch = img.height / 2;
    uint8_t samples[32];
    int32_t c[32];
    auto luma = [&](int32_t x, int32_t y) {
        fetch(img.y, img.width, img.height, x, y, samples);
        quantise_block(samples, s.luma_q, 0, c);
        encode_block(w, c, 0, pred[0]);
    };
    // Uses the decoder's block order: the top luma row, then per 16 columns U, V and the two lower
    // luma blocks.
    for (int32_t row = 0; row < img.height; row += 8) {
        for (int32_t x = 0; x < img.width; x += 8) luma(x, row);
        for (int32_t x = 0; x < img.width; x += 16) {
            fetch(img.u, cw, ch, x / 2, row / 2, samples);
            quantise_block(samples, s.chroma_q, 1, c);
            encode_block(w, c, 1, pred[1]);
            fetch(img.v, cw, ch, x / 2, row / 2, samples);
            quantise_block(samples, s.chroma_q, 1, c);
            encode_block(w, c, 1, pred[2]);
            luma(x, row + 4);
            luma(x + 8, row + 4);
        }
    }
    w.flush();
    uint8_t tables[64];
    // Luma table first and chroma second, matching the decoder's offset of 32 for chroma.
    memcpy(tables, s.luma_q, 32);
    memcpy(tables + 32, s.chroma_q, 32);
    return assemble_payload(w.bytes, tables, s.zero_word_every, s.pad_before_tables, payload);
}

void append_le32(std::vector<uint8_t>& out, int32_t v) {
    for (int i = 0; i < 4; i++) out.push_back((uint8_t)((uint32_t)v >> (8 * i)));
}

void append_record(std::vector<uint8_t>& stream, int32_t width, int32_t height, int32_t swap_uv,
                   const std::vector<uint8_t>& payload) {
    append_le32(stream, width);
    append_le32(stream, height);
    append_le32(stream, swap_uv);
    // The header holds width, height, swap flag and payload size, each as 32-bit little-endian.
    append_le32(stream, (int32_t)payload.size());
    stream.insert(stream.end(), payload.begin(), payload.end());
}
