// Sums over raw luma planes (packed samples, row after row) that give the
// same doubles as converting every sample to float and adding, sample by
// sample in plane order, into one double:
//   8-bit sample b -> float b; 16-bit word w -> float (w * 0.25).
#pragma once

#include <stddef.h>

// Whether the AVX2 kernels are used; set from the CPU at start-up (tests
// clear it to check the portable loops too).
extern bool use_vector_kernels;

// Running sums of one plane fed piece by piece in plane order. squares is
// the sum of the float squares of the samples (moment) or of the float
// differences ref - dis (psnr). Start from all zero.
struct plane_sums {
    double sum;
    double squares;
    bool ordered;  // the rest of the plane is summed strictly in order
};

void add_squared_differences(plane_sums* sums, const void* ref, const void* dis, size_t count,
                             int sample_bytes);
void add_samples(plane_sums* sums, const void* plane, size_t count, int sample_bytes, bool squares);

// Whole planes at once.
double sum_squared_differences(const void* ref, const void* dis, size_t count, int sample_bytes);
void sum_samples(const void* plane, size_t count, int sample_bytes, double* sum, double* squares);

// The plain loops in plane order, exactly as the measures are defined,
// continuing from the given partial sums.
double ordered_squared_differences(double start, const void* ref, const void* dis, size_t count,
                                   int sample_bytes);
void ordered_samples(const void* plane, size_t count, int sample_bytes, double* sum, double* squares);
