// Fixed-point 4x8 inverse transform with level shift and clamp. Every
// variant produces exactly the integers of the full 1024-term sum.
#pragma once
#include <stddef.h>
#include <stdint.h>

// Integer magnitudes by (vertical class, horizontal class).
extern const int32_t transform_magnitude[3][7];

// Class (0..6) and sign of cos(a * pi / 16), a not a multiple of 8.
void cos16_class(int a, int& cls, int& sign);

// Basis value K(y, x, v, u).
int32_t transform_basis(int y, int x, int v, int u);

typedef void (*inverse_transform_fn)(const int32_t m[32], uint8_t* out, ptrdiff_t stride);

void inverse_transform_scalar(const int32_t m[32], uint8_t* out, ptrdiff_t stride);
void inverse_transform_avx2(const int32_t m[32], uint8_t* out, ptrdiff_t stride);
bool cpu_has_avx2();

// Chosen by init_inverse_transform(): AVX2 where the CPU has it.
extern inverse_transform_fn inverse_transform;
void init_inverse_transform();

// Block with only M[0][0] set: one value, computed by the same formula.
void inverse_transform_dc(int32_t m0, uint8_t* out, ptrdiff_t stride);
