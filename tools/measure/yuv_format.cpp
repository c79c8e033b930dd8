/*
 * Derives the layout of raw planar YUV frames. match_format looks up the named format and sets the
 * sample size and the chroma samples per frame from the wrapping 32-bit luma product.
 * plane_geometry gives the row stride of a float plane (4 bytes per sample, rounded up to 32) and
 * the overflow-checked plane size. regular_file, regular_files and progress_total stat the open
 * files; progress_total also reads uv_count and sample_bytes, so match_format must run first.
 */
#include "yuv_reader.h"

#include <string.h>
#include <sys/stat.h>

int32_t luma_product(int32_t width, int32_t height)
{
    // Unsigned multiply: the wrap is intended and must not be undefined.
    return (int32_t)((uint32_t)width * (uint32_t)height);
}

int match_format(yuv_stream* stream)
{
    // Names in the order they are tried; chroma samples per frame as a
    // multiple of half the luma product (1: 4:2:0, 2: 4:2:2, 4: 4:4:4).
    static const struct { const char* name; int halves; int sample_bytes; } kFormats[] = {
        {"yuv420p", 1, 1}, {"yuv420p10le", 1, 2},
        {"yuv422p", 2, 1}, {"yuv422p10le", 2, 2},
        {"yuv444p", 4, 1}, {"yuv444p10le", 4, 2},
    };
    const int32_t product = luma_product(stream->width, stream->height);
    for (const auto& f : kFormats) {
        if (strcmp(stream->format, f.name) != 0)
            continue;
        // For 4:2:0 the product must be even, because the chroma count is half of it; 3x3 (product
        // 9) is refused here.
        if (f.halves == 1) {
            if (product % 2 != 0) {
                fprintf(stderr, "(width * height) %% 2 != 0, width = %d, height = %d.\n",
                        stream->width, stream->height);
                return 1;
            }
            stream->uv_count = (uint64_t)(int64_t)(product >> 1);
        } else if (f.halves == 2) {
            stream->uv_count = (uint64_t)(int64_t)product;
        } else {
            // 4:4:4 has two chroma planes of full size, so 3x3 gives 18.
            stream->uv_count = (uint64_t)(int64_t)product * 2u;
        }
        stream->sample_bytes = f.sample_bytes;
        return 0;
    }
    fprintf(stderr, "unknown format %s.\n", stream->format);
    return 1;
}

int32_t plane_stride(int32_t width)
{
    const int32_t bytes = 4 * width;
    // Rounds up to a multiple of 32 bytes: width 9 gives 36 bytes, then 36 / 32 * 32 + 32 = 64.
    return bytes % 32 == 0 ? bytes : bytes / 32 * 32 + 32;
}

int plane_geometry(int32_t width, int32_t height, int32_t* stride, uint64_t* plane_bytes)
{
    // This check comes before plane_stride, whose 4 * width is computed in int32_t.
    if (width > kMaxWidth)
        return 1;
    *stride = plane_stride(width);
    uint64_t bytes;
    // On overflow the function returns 1 with stride already written but plane_bytes left as it
    // was.
    if (__builtin_mul_overflow((uint64_t)*stride, (uint64_t)height, &bytes))
        return 1;
    *plane_bytes = bytes;
    return 0;
}

bool regular_file(FILE* file)
{
    struct stat st;
    // A null FILE counts as not regular, and so does any file whose stat fails.
    return file != nullptr && fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode);
}

bool regular_files(const yuv_stream* stream)
{
    for (FILE* f : stream->files)
        if (!regular_file(f))
            return false;
    return true;
}

int32_t progress_total(const yuv_stream* stream)
{
    // Starts at the maximum so the first file's size replaces it; any missing file, or one that is
    // not regular, gives a total of 0.
    uint64_t smaller = UINT64_MAX;
    for (FILE* f : stream->files) {
        struct stat st;
        if (f == nullptr || fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode))
            return 0;
        if ((uint64_t)st.st_size < smaller)
            smaller = (uint64_t)st.st_size;
    }
    // A wrapped luma product can make uv_count absurd; no total then.
    const uint64_t luma = (uint64_t)stream->width * (uint64_t)stream->height;
    uint64_t samples, frame_bytes;
    if (__builtin_add_overflow(luma, stream->uv_count, &samples) ||
        __builtin_mul_overflow(samples, (uint64_t)stream->sample_bytes, &frame_bytes) ||
        frame_bytes == 0)
        return 0;
    const uint64_t frames = smaller / frame_bytes;
    // Frame counts beyond int32_t are clamped to INT32_MAX.
    return frames > (uint64_t)INT32_MAX ? INT32_MAX : (int32_t)frames;
}
