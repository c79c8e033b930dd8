// Vector kernels behind luma_sums.cpp (AVX2; callers check the CPU first).
// All sums are exact: integers, or for words in units of 1/16 of a sample.
#pragma once

#include <stddef.h>
#include <stdint.h>

bool cpu_has_avx2();

// Sum of (a - b)^2 over bytes.
uint64_t ssd_bytes_avx2(const uint8_t* a, const uint8_t* b, size_t count);

// Sum of the bytes and, when squares is not null, of their squares.
void sums_bytes_avx2(const uint8_t* a, size_t count, uint64_t* sum, uint64_t* squares);

// For words below 4096 only (their differences and squares are exact in
// float): sum of (a - b)^2 in words squared. False, with nothing stored,
// when some word is 4096 or more.
bool ssd_small_words_avx2(const uint16_t* a, const uint16_t* b, size_t count, uint64_t* ssd);

// For words below 4096 only: sum of the words and, when squares is not
// null, of their squares. False when some word is 4096 or more.
bool sums_small_words_avx2(const uint16_t* a, size_t count, uint64_t* sum, uint64_t* squares);
