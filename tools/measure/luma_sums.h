// Sums over raw luma planes (packed samples, row after row) that give the
// same doubles as converting every sample to float and adding, sample by
// sample in plane order, into one double:
//   8-bit sample b -> float b; 16-bit word w -> float (w * 0.25).
#pragma once

#include <stddef.h>

// Sum of the float squares of the float differences ref - dis.
double sum_squared_differences(const void* ref, const void* dis, size_t count, int sample_bytes);

// Sum of the samples and, when sum_squares is not null, of their float squares.
void sum_samples(const void* plane, size_t count, int sample_bytes, double* sum, double* sum_squares);

// The same sums as plain loops in plane order; the fast versions fall back to
// these when the order could change the result.
double ordered_squared_differences(const void* ref, const void* dis, size_t count, int sample_bytes);
void ordered_samples(const void* plane, size_t count, int sample_bytes, double* sum, double* sum_squares);
