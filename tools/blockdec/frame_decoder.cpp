/*
 * Decodes one compressed frame into a 4:2:0 buffer. decode_frame compacts the payload with
 * remove_zero_words, takes the quantisation tables from its last 64 bytes and starts reading
 * blocks at byte 8. When blocks tile the planes exactly it uses either the fused vector decoder or
 * decode_aligned; otherwise it uses decode_clipped. All three walk bands 8 luma rows tall in the
 * same stream order, and the three DC predictions carry from block to block in that order. The
 * frame is accepted only if the reader stops near the compacted end.
 */
#include "frame_decoder.h"

#include <string.h>

#include "bit_reader.h"
#include "block_decoder.h"
#include "fused_decoder.h"
#include "inverse_transform.h"

// Per thread: frames decode on several threads at once.
static thread_local int64_t last_end_position = 0;

int64_t last_frame_end_position() { return last_end_position; }

// Padding the last partial word writes up to 7 bytes past size. Example: size 20 gives 3 words and
// pads 4 bytes; if word 1 is all zero, word 2 moves to offset 8 and 12 is returned.
int32_t remove_zero_words(uint8_t* src, int32_t size) {
    if (size <= 0) return 0;
    int32_t words = (size - 1) / 8 + 1;
    memset(src + size, 0, (size_t)(words * 8 - size));
    int32_t kept = 0;
    for (int32_t i = 0; i < words; i++) {
        uint64_t w;
        memcpy(&w, src + 8 * i, 8);
        if (w == 0) continue;
        if (kept != i) memcpy(src + 8 * kept, &w, 8);
        kept++;
    }
    return size - 8 * (words - kept);
}

namespace {

// cols and rows bound the samples that get written; stride is the step between rows.
struct plane {
    uint8_t* base;
    int32_t stride;
    int32_t cols;
    int32_t rows;
};

// Copies a decoded block into a plane, dropping what falls outside it.
void place_clipped(const uint8_t* block, const plane& p, int32_t x, int32_t y) {
    if (x >= p.cols) return;
    // Example: cols 20 and x 16 copy 4 bytes of each row.
    int32_t n = p.cols - x < 8 ? p.cols - x : 8;
    for (int32_t i = 0; i < 4 && y + i < p.rows; i++)
        memcpy(p.base + (int64_t)(y + i) * p.stride + x, block + 8 * i, (size_t)n);
}

// Full transforms run one block late: the coefficients are written with
// scattered scalar stores, and reading them back as vectors at once stalls
// until those stores drain; the next block's entropy decoding hides that.
struct deferred_block {
    // Two matrices let the next block be decoded into one while the other still waits for its
    // transform.
    alignas(32) int32_t m[2][32];
    int cur;
    bool pending;
    uint8_t* out;
    ptrdiff_t stride;
};

inline void flush_block(deferred_block& d) {
    if (d.pending) inverse_transform(d.m[d.cur], d.out, d.stride);
    d.pending = false;
}

inline void decode_block_deferred(deferred_block& d, bit_reader& r, int32_t& dc_pred, int chroma,
                                  const block_quant& q, uint8_t* out, ptrdiff_t stride) {
    // Decoding goes into the matrix not awaiting a transform, so the pending one stays intact
    // until flush_block. DC-only and sparse blocks are written at once and leave the pending block
    // queued.
    int next = d.cur ^ 1;
    int32_t* m = d.m[next];
    block_terms t;
    if (!decode_coefficients(r, dc_pred, chroma, q, m, t)) {
        inverse_transform_dc(m[0], out, stride);
        return;
    }
    if (t.count <= SPARSE_TERMS_MAX) {
        inverse_transform_terms(m[0], t.pos, t.val, t.count, out, stride);
        return;
    }
    // The previous full block must be transformed before cur moves, or its matrix would be
    // overwritten by the block after next.
    flush_block(d);
    d.cur = next;
    d.pending = true;
    d.out = out;
    d.stride = stride;
}

// Each band is a row of upper luma blocks, then, per 16 columns, the two chroma blocks and the two
// lower luma blocks. The chroma blocks land at row / 2 of planes half as wide.
void decode_aligned(bit_reader& r, const block_quant& q, int32_t dc[3], const plane& luma,
                    const plane& c1, const plane& c2, int32_t width, int32_t height) {
    const int32_t w = luma.stride, cw = c1.stride;
    deferred_block d;
    d.cur = 0;
    d.pending = false;
    for (int32_t row = 0; row < height; row += 8) {
        uint8_t* top = luma.base + (int64_t)row * w;
        for (int32_t x = 0; x < width; x += 8) decode_block_deferred(d, r, dc[0], 0, q, top + x, w);
        uint8_t* bottom = top + 4 * w;
        uint8_t* u = c1.base + (int64_t)(row / 2) * cw;
        uint8_t* v = c2.base + (int64_t)(row / 2) * cw;
        for (int32_t x = 0; x < width; x += 16) {
            decode_block_deferred(d, r, dc[1], 1, q, u + x / 2, cw);
            decode_block_deferred(d, r, dc[2], 1, q, v + x / 2, cw);
            decode_block_deferred(d, r, dc[0], 0, q, bottom + x, w);
            decode_block_deferred(d, r, dc[0], 0, q, bottom + x + 8, w);
        }
    }
    // The last full block is still pending after the loop.
    flush_block(d);
}

void decode_clipped(bit_reader& r, const block_quant& q, int32_t dc[3], const plane& luma,
                    const plane& c1, const plane& c2, int32_t width, int32_t height) {
    // Each block is decoded into this 8-wide buffer and then copied with clipping.
    alignas(32) uint8_t block[32];
    for (int32_t row = 0; row < height; row += 8) {
        for (int32_t x = 0; x < width; x += 8) {
            decode_block(r, dc[0], 0, q, block, 8);
            place_clipped(block, luma, x, row);
        }
        for (int32_t x = 0; x < width; x += 16) {
            decode_block(r, dc[1], 1, q, block, 8);
            place_clipped(block, c1, x / 2, row / 2);
            decode_block(r, dc[2], 1, q, block, 8);
            place_clipped(block, c2, x / 2, row / 2);
            decode_block(r, dc[0], 0, q, block, 8);
            place_clipped(block, luma, x, row + 4);
            decode_block(r, dc[0], 0, q, block, 8);
            place_clipped(block, luma, x + 8, row + 4);
        }
    }
}

}  // namespace

bool decode_frame(uint8_t* src, int32_t size, int32_t width, int32_t height, int32_t swap_uv,
                  int32_t frame_size, uint8_t* dest) {
    int32_t e = remove_zero_words(src, size);
    // Too short for the 8 bytes before the blocks plus the 64 table bytes.
    if (e < 72) return false;
    // Bytes past the compacted payload read as zeros.
    memset(src + e, 0, BIT_READER_TAIL);

    block_quant q;
    block_quant_init(q, src + e - 64);
    bit_reader r;
    bit_reader_init(r, src + 8, src + e);
    int32_t dc[3] = {0, 0, 0};

    const int32_t luma_size = width * height;
    const int32_t chroma_size = luma_size / 4;
    const int32_t cw = width / 2;
    plane luma = {dest, width, width, height};
    // Example: width 20 and height 10 give 200 luma bytes, 50 chroma bytes, cw 10 and 5 chroma
    // rows.
    plane c1 = {dest + luma_size, cw, cw, cw ? chroma_size / cw : 0};
    plane c2 = {dest + luma_size + chroma_size, cw, cw, c1.rows};
    if (swap_uv) {
        uint8_t* t = c1.base;
        c1.base = c2.base;
        c2.base = t;
    }

    // Only when every block lies wholly inside the planes can blocks be written straight into
    // dest.
    if (width % 16 == 0 && height % 8 == 0) {
        if (init_fused_decoder())
            decode_frame_fused(r, q, dc, luma.base, c1.base, c2.base, width, height);
        else
            decode_aligned(r, q, dc, luma, c1, c2, width, height);
    } else {
        // Blocks overhang the planes: clip them, and give the samples no
        // block reaches (and the byte or two of the output size beyond the
        // planes) a defined value instead of an earlier frame's.
        memset(dest, 0, (size_t)frame_size);
        decode_clipped(r, q, dc, luma, c1, c2, width, height);
    }

    // The position is stored before the check, so a rejected frame still reports it.
    int64_t p = bit_reader_position_bits(r) >> 3;
    last_end_position = p;
    return p >= (int64_t)e - 961 && p <= (int64_t)e + 897;
}
