// One frame: zero-word removal of the payload, band-by-band block order,
// placement into the planes and the end-of-bitstream check.
#pragma once
#include <stdint.h>

const int32_t SRC_BUF_SIZE = 200000;
const int32_t DEST_BUF_SIZE = 500000;
// Room after src_buf's payload for the reader's zeroed tail.
const int32_t SRC_BUF_SLACK = 64;

// Removes all-zero 8-byte words in place; a last partial word counts its
// missing bytes as zero. Returns e, the remaining length (size - 8 * dropped).
int32_t remove_zero_words(uint8_t* src, int32_t size);

// Decodes the payload (size bytes in src, which has SRC_BUF_SLACK spare
// bytes) into dest as a width x height 4:2:0 frame whose output size
// frame_size has already been checked against DEST_BUF_SIZE. Returns false when the frame
// is rejected (too short or the bitstream ends in the wrong place).
bool decode_frame(uint8_t* src, int32_t size, int32_t width, int32_t height, int32_t swap_uv,
                  int32_t frame_size, uint8_t* dest);

// Byte position after the last block of the most recent decode_frame call
// on this thread that got as far as decoding (for tests of the end check).
int64_t last_frame_end_position();
