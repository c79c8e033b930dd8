// Decoding of one 8x4 block: DC difference with prediction, AC run/size
// symbols over 31 positions, dequantisation, inverse transform.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "bit_reader.h"
#include "huffman_tables.h"

// Matrix position (row * 8 + column) of each scan index.
extern const uint8_t scan_to_matrix[32];

// Per-frame multipliers, in scan order, from the payload's two tables (luma
// position 1 is additionally halved by the decoder).
struct block_quant {
    uint32_t mul[2][32];  // [0] luma, [1] chroma: table byte + 1
};

void block_quant_init(block_quant& q, const uint8_t* tables64);

// Returns the DC difference; an invalid code gives 0 and skips one bit.
int32_t decode_dc(bit_reader& r, const huff_table& t);

// Returns -1 for end of block, 16 for sixteen zeros, else the run with the
// coefficient in value (written only when the symbol carries value bits).
// An invalid code skips one bit and counts as end of block.
int decode_ac(bit_reader& r, const huff_table& t, int32_t& value);

// The AC coefficients as the entropy decoder placed them: matrix position
// and dequantised value. Most blocks carry only a few, and summing their
// basis vectors is far cheaper than the full transform.
struct block_terms {
    int count;
    uint8_t pos[32];
    int32_t val[32];
};

// Decodes the block's coefficients into m (matrix order, dequantised) and
// lists the AC ones in terms. Returns false when every AC coefficient is zero
// (m[0] alone matters).
bool decode_coefficients(bit_reader& r, int32_t& dc_pred, int chroma, const block_quant& q,
                         int32_t m[32], block_terms& terms);
bool decode_coefficients(bit_reader& r, int32_t& dc_pred, int chroma, const block_quant& q,
                         int32_t m[32]);

// Full block: coefficients then transform into 4 rows of 8 bytes.
void decode_block(bit_reader& r, int32_t& dc_pred, int chroma, const block_quant& q,
                  uint8_t* out, ptrdiff_t stride);
