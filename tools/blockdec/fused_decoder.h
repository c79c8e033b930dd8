// Frames of whole blocks (width a multiple of 16, height of 8) decoded with
// the inverse transform folded into entropy decoding: every coefficient, as
// soon as it is decoded, adds its basis vector to the block's four row-pair
// accumulators. The symbol loop is bound by the latency of one table lookup
// after another and leaves the vector units idle; this puts them to work in
// that shadow, and there is no separate transform to choose or branch into.
// Needs AVX2; the same integers as the full sum.
#pragma once
#include <stdint.h>

#include "bit_reader.h"
#include "block_decoder.h"

// Builds the per-position vectors; true when the CPU can run this decoder
// and it is allowed. Idempotent.
bool init_fused_decoder();

// Allowed by default; the tests turn it off to cover the portable path.
void fused_decoder_allow(bool allowed);

// Decodes every block of the frame in stream order into the planes (luma,
// first and second chroma destination), updating the reader and the three
// DC predictions.
void decode_frame_fused(bit_reader& r, const block_quant& q, int32_t dc[3], uint8_t* luma,
                        uint8_t* c1, uint8_t* c2, int32_t width, int32_t height);
