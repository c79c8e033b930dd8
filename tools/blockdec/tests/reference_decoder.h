// Literal, slow model of the decoder for comparisons: the 32-bit window with
// its limit cases, a node-per-bit tree walk and the full 1024-term transform.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

struct ref_reader {
    const uint8_t* stream;  // payload byte 8
    int32_t p;
    int32_t b;
    int32_t limit;
};

uint32_t ref_window(const ref_reader& r);

struct huff_table;
int32_t ref_decode_dc(ref_reader& r, const huff_table& t);
int ref_decode_ac(ref_reader& r, const huff_table& t, int32_t& value);

// Scan-order coefficients of one block before dequantisation; updates dc_pred.
void ref_decode_coefficients(ref_reader& r, int chroma, int32_t& dc_pred, int32_t c[32]);

// Dequantised 4x8 matrix from scan-order coefficients.
void ref_dequantise(const int32_t c[32], int chroma, const uint8_t* tables64, int32_t m[32]);

// K(y, x, v, u) from floating-point cosines and the magnitude table.
int32_t ref_basis(int y, int x, int v, int u);

// Full-sum transform of a matrix (row-major v*8+u) into 32 samples.
void ref_transform(const int32_t m[32], uint8_t out[32]);

// Whole stream: output records, messages and exit status of the program.
struct ref_result {
    std::vector<uint8_t> out;
    std::string messages;
    int status = 0;
    int64_t last_end_position = -1;  // p of the last decoded frame
};
ref_result ref_run(const std::vector<uint8_t>& input, const char* program);
