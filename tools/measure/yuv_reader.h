// Raw planar YUV input shared by psnr and moment: format table, frame
// geometry, buffers and the per-frame reads.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// Widest row whose float plane stride still fits a signed 32-bit byte count.
const int32_t kMaxWidth = 536870904;

struct yuv_stream {
    const char* format;       // borrowed from the command line
    int32_t width;
    int32_t height;
    uint64_t uv_count;        // U and V samples together, per frame
    int sample_bytes;         // 1 for the 8-bit formats, 2 for the 10le ones
    FILE* files[2];           // psnr: reference, distorted; moment: the video
    int32_t progress_total;   // psnr's "Frame: n/total" denominator
    bool regular_files;       // psnr: both files are regular files
};

// width * height as the signed 32-bit product the chroma size and the means
// are defined on (it wraps for planes of 2^31 samples or more).
int32_t luma_product(int32_t width, int32_t height);

// Fills uv_count and sample_bytes from the format name. Writes the odd-size
// or unknown-format message to stderr and returns 1 when the name or the
// size is not acceptable; 0 otherwise.
int match_format(yuv_stream* stream);

// Row stride in bytes of a float luma plane: 4 * width rounded up to 32.
int32_t plane_stride(int32_t width);

// Applies the width and size limits; on success stores the stride and the
// byte size of one float luma plane and returns 0, else 1 (no message).
int plane_geometry(int32_t width, int32_t height, int32_t* stride, uint64_t* plane_bytes);

// Whether both files of a psnr stream are regular files.
bool regular_files(const yuv_stream* stream);
bool regular_file(FILE* file);

// Number of whole frames in the shorter of the stream's two files when both
// are regular files, else 0 (clamped to the int32 range).
int32_t progress_total(const yuv_stream* stream);

// 32-byte aligned block of size bytes, or null; release with free.
void* aligned_malloc(size_t size);

// Reads the next width * height luma samples (sample_bytes each), piece by
// piece into the start of raw, which must hold min(width * height, 1 MiB
// worth) samples. Each piece is summed while in cache: into *sum, and
// *squares unless null (nothing summed when sum is null). 0 when all
// samples arrived, else 1 (also when a buffer of one row of samples cannot
// be allocated, as a row-by-row reader would need one).
int read_luma(FILE* file, void* raw, int32_t width, int32_t height, int sample_bytes,
              double* sum, double* squares);

// Moves past uv_count chroma samples by reading them into temp (temp_bytes
// large). 0 when all arrived, else 1.
int skip_chroma(FILE* file, void* temp, uint64_t temp_bytes, uint64_t uv_count, int sample_bytes);

// Reads the next frame of both files of a psnr stream: the luma planes
// into ref_buf and dis_buf (piece by piece through their start when both
// are regular files, else whole), summing the squared differences into
// *ssd, then the chroma through temp_buf (2 * stride * height bytes). 0
// when a frame pair was read, 1 on error, 2 at end of input.
int read_frame(void* ref_buf, void* dis_buf, void* temp_buf, int32_t stride, yuv_stream* stream,
               double* ssd);

// What read_frame writes to stderr after a frame pair's luma: the message
// of the first file whose chroma came short (short_chroma 1 reference, 2
// distorted), or else the progress line.
void report_pair_chroma(const yuv_stream* stream, int short_chroma);
