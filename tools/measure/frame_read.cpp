#include "yuv_reader.h"

int read_luma(FILE* file, void* raw, int32_t width, int32_t height, int sample_bytes)
{
    if (width <= 0 || height <= 0)
        return 1;
    // The whole plane in one call: a short read anywhere in it ends the
    // plane exactly as a short row would, and the file's end-of-file state
    // afterwards is the same.
    const size_t count = (size_t)width * (size_t)height;
    return fread(raw, (size_t)sample_bytes, count, file) == count ? 0 : 1;
}

int skip_chroma(FILE* file, void* temp, uint64_t temp_bytes, uint64_t uv_count, int sample_bytes)
{
    const uint64_t capacity = temp_bytes / (uint64_t)sample_bytes;
    if (uv_count <= capacity)
        return fread(temp, (size_t)sample_bytes, (size_t)uv_count, file) == uv_count ? 0 : 1;
    // Only a wrapped luma product gets here: never read past the scratch
    // buffer, but still try to move past every chroma sample.
    for (uint64_t left = uv_count; left > 0;) {
        const uint64_t part = left < capacity ? left : capacity;
        if (capacity == 0 || fread(temp, (size_t)sample_bytes, (size_t)part, file) != part)
            return 1;
        left -= part;
    }
    return 0;
}

int read_frame(void* ref_buf, void* dis_buf, void* temp_buf, int32_t stride, yuv_stream* stream)
{
    static int32_t frames_read = 0;
    FILE* ref = stream->files[0];
    FILE* dis = stream->files[1];
    const int bytes = stream->sample_bytes;
    if (read_luma(ref, ref_buf, stream->width, stream->height, bytes) != 0)
        return feof(ref) ? 2 : 1;
    if (read_luma(dis, dis_buf, stream->width, stream->height, bytes) != 0)
        return feof(dis) ? 2 : 1;
    const uint64_t temp_bytes = 2 * (uint64_t)stride * (uint64_t)stream->height;
    if (skip_chroma(ref, temp_buf, temp_bytes, stream->uv_count, bytes) != 0) {
        fputs("ref fread u and v failed.\n", stderr);
        return 0;
    }
    if (skip_chroma(dis, temp_buf, temp_bytes, stream->uv_count, bytes) != 0) {
        fputs("dis fread u and v failed.\n", stderr);
        return 0;
    }
    fprintf(stderr, "Frame: %d/%d\r", frames_read, stream->progress_total);
    frames_read = (int32_t)((uint32_t)frames_read + 1);
    return 0;
}
