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

// Blocks with few AC coefficients: M[0][0] = m0 plus n terms (matrix
// position pos[i], value val[i]), each adding its basis vector times the
// value. Same wrapping integer sum, so the same bytes as the full transform.
typedef void (*inverse_transform_terms_fn)(int32_t m0, const uint8_t* pos, const int32_t* val,
                                           int n, uint8_t* out, ptrdiff_t stride);
void inverse_transform_terms_scalar(int32_t m0, const uint8_t* pos, const int32_t* val, int n,
                                    uint8_t* out, ptrdiff_t stride);
void inverse_transform_terms_avx2(int32_t m0, const uint8_t* pos, const int32_t* val, int n,
                                  uint8_t* out, ptrdiff_t stride);
extern inverse_transform_terms_fn inverse_transform_terms;
// Up to this many terms the per-term sum beats the full transform.
const int SPARSE_TERMS_MAX = 4;

// Block with only M[0][0] set: one value, computed by the same formula.
void inverse_transform_dc(int32_t m0, uint8_t* out, ptrdiff_t stride);
