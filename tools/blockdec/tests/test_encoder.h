// Encoder for tests, seeds and benchmarks: forward transform, quantisation
// with per-frame tables, Huffman coding with the four standard tables,
// zero-word padding and record framing.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <vector>

struct enc_image {
    int32_t width = 0, height = 0;
    std::vector<uint8_t> y, u, v;  // u: first chroma component of the stream
};

struct enc_settings {
    uint8_t luma_q[32];    // table bytes in scan order (multiplier = byte + 1)
    uint8_t chroma_q[32];
    int zero_word_every = 0;    // insert an all-zero word after every N words
    int pad_before_tables = 0;  // 0xFF bytes between block data and tables
};

// Tables scaled from a JPEG-like base by a quality-style factor (1..100).
enc_settings enc_settings_for_quality(int quality);

struct bit_writer {
    std::vector<uint8_t> bytes;
    uint64_t acc = 0;
    int n = 0;
    void put(uint32_t bits, int len);
    void flush();  // pads the last byte with zero bits
    size_t bit_count() const { return bytes.size() * 8 + n; }
};

// Code and length of a symbol in one of the four tables (huff_table_id).
void huff_code(int table, int symbol, uint32_t& code, int& len);

// Emits one block from quantised scan-order values (c[0] is the DC level);
// pred is the component's DC prediction.
void encode_block(bit_writer& w, const int32_t c[32], int chroma, int32_t& pred);

// Forward transform and quantisation of 4x8 samples into scan-order values.
void quantise_block(const uint8_t samples[32], const uint8_t* q, int chroma, int32_t c[32]);

// Whole payload: 8 header bytes, blocks, tables. Fails when the content has an
// all-zero 8-byte word (the decoder would drop it).
bool encode_payload(const enc_image& img, const enc_settings& s, std::vector<uint8_t>& payload);

// Assembles a payload from raw block data (already flushed) and tables.
bool assemble_payload(const std::vector<uint8_t>& blocks, const uint8_t tables[64],
                      int zero_word_every, int pad_before_tables, std::vector<uint8_t>& payload);

void append_record(std::vector<uint8_t>& stream, int32_t width, int32_t height, int32_t swap_uv,
                   const std::vector<uint8_t>& payload);
void append_le32(std::vector<uint8_t>& out, int32_t v);
