#include "yuv_reader.h"

#include <stdlib.h>

#include "luma_sums.h"

namespace {

// Bytes read from a file at a time: a piece of each file (psnr reads two)
// is still in the core's cache when it is summed; 1 MiB reads copied out
// of the page cache fastest (bench/RESULTS.md).
const size_t kPieceBytes = 2048 * 1024;

inline size_t piece_samples(int sample_bytes)
{
    return kPieceBytes / (size_t)sample_bytes;
}

// A plane read holds a buffer of one row of samples while it runs. The
// pieces do not need it, but its allocation is kept: when memory runs out
// the read must fail at the same point (an error, unless the file is
// already at its end). aligned_malloc lives in another file, so the pair
// cannot be optimised away.
bool row_buffer_available(int32_t width, int sample_bytes)
{
    void* row = aligned_malloc((size_t)width * (size_t)sample_bytes);
    free(row);
    return row != nullptr;
}

}  // namespace

// Reading in pieces changes nothing visible: a short piece ends the plane
// exactly as a short row would, with the same end-of-file state. The sums
// need no more than the current piece, so every piece reuses the start of
// the plane buffer, which stays in cache.
int read_luma(FILE* file, void* raw, int32_t width, int32_t height, int sample_bytes,
              double* sum, double* squares)
{
    if (width <= 0 || height <= 0 || !row_buffer_available(width, sample_bytes))
        return 1;
    const size_t count = (size_t)width * (size_t)height;
    const size_t piece = piece_samples(sample_bytes);
    plane_sums sums = {};
    for (size_t done = 0; done < count;) {
        const size_t n = count - done < piece ? count - done : piece;
        if (fread(raw, (size_t)sample_bytes, n, file) != n)
            return 1;
        if (sum)
            add_samples(&sums, raw, n, sample_bytes, squares != nullptr);
        done += n;
    }
    if (sum)
        *sum = sums.sum;
    if (sum && squares)
        *squares = sums.squares;
    return 0;
}

int skip_chroma(FILE* file, void* temp, uint64_t temp_bytes, uint64_t uv_count, int sample_bytes)
{
    // In cache-sized reads over the start of the scratch buffer; this also
    // keeps a chroma count from a wrapped luma product inside the buffer.
    uint64_t piece = piece_samples(sample_bytes);
    if (piece > temp_bytes / (uint64_t)sample_bytes)
        piece = temp_bytes / (uint64_t)sample_bytes;
    for (uint64_t left = uv_count; left > 0;) {
        const uint64_t n = left < piece ? left : piece;
        if (n == 0 || fread(temp, (size_t)sample_bytes, (size_t)n, file) != n)
            return 1;
        left -= n;
    }
    return 0;
}

namespace {

// Both luma planes of regular files, in alternating pieces so that each
// pair is summed while in cache. Reading cannot block on regular files, so
// only the results need to be those of reading the whole reference plane
// first and then the whole distorted one.
int read_luma_in_pieces(yuv_stream* stream, void* ref_buf, void* dis_buf, bool dis_row, double* ssd)
{
    FILE* ref = stream->files[0];
    FILE* dis = stream->files[1];
    const int bytes = stream->sample_bytes;
    const size_t count = (size_t)stream->width * (size_t)stream->height;
    const size_t piece = piece_samples(bytes);
    bool dis_complete = dis_row;
    plane_sums sums = {};
    for (size_t done = 0; done < count;) {
        const size_t n = count - done < piece ? count - done : piece;
        if (fread(ref_buf, (size_t)bytes, n, ref) != n)
            return feof(ref) ? 2 : 1;
        // After a short distorted piece the reference is still read to its
        // end: its own end of input takes precedence.
        if (dis_complete && fread(dis_buf, (size_t)bytes, n, dis) != n)
            dis_complete = false;
        if (dis_complete)
            add_squared_differences(&sums, ref_buf, dis_buf, n, bytes);
        done += n;
    }
    if (!dis_complete)
        return feof(dis) ? 2 : 1;
    *ssd = sums.squares;
    return 0;
}

// Pipes and other streams: the whole reference plane, then the whole
// distorted one, so that a writer feeding both in the order of the frame
// is never left waiting. The raw samples fit in the float planes.
int read_luma_in_turn(yuv_stream* stream, void* ref_buf, void* dis_buf, bool dis_row, double* ssd)
{
    FILE* ref = stream->files[0];
    FILE* dis = stream->files[1];
    const size_t bytes = (size_t)stream->sample_bytes;
    const size_t count = (size_t)stream->width * (size_t)stream->height;
    if (fread(ref_buf, bytes, count, ref) != count)
        return feof(ref) ? 2 : 1;
    if (!dis_row || fread(dis_buf, bytes, count, dis) != count)
        return feof(dis) ? 2 : 1;
    const size_t piece = piece_samples(stream->sample_bytes);
    plane_sums sums = {};
    for (size_t done = 0; done < count; done += piece) {
        const size_t n = count - done < piece ? count - done : piece;
        add_squared_differences(&sums, (const char*)ref_buf + done * bytes,
                                (const char*)dis_buf + done * bytes, n, stream->sample_bytes);
    }
    *ssd = sums.squares;
    return 0;
}

int read_luma_pair(yuv_stream* stream, void* ref_buf, void* dis_buf, double* ssd)
{
    if (stream->width <= 0 || stream->height <= 0)
        return 1;
    if (!row_buffer_available(stream->width, stream->sample_bytes))
        return feof(stream->files[0]) ? 2 : 1;
    // The distorted plane's row buffer comes after the reference's is
    // freed; failing to get it counts as a distorted read that came short.
    const bool dis_row = row_buffer_available(stream->width, stream->sample_bytes);
    return stream->regular_files ? read_luma_in_pieces(stream, ref_buf, dis_buf, dis_row, ssd)
                                 : read_luma_in_turn(stream, ref_buf, dis_buf, dis_row, ssd);
}

}  // namespace

void report_pair_chroma(const yuv_stream* stream, int short_chroma)
{
    static int32_t frames_read = 0;
    if (short_chroma == 1) {
        fputs("ref fread u and v failed.\n", stderr);
    } else if (short_chroma == 2) {
        fputs("dis fread u and v failed.\n", stderr);
    } else {
        fprintf(stderr, "Frame: %d/%d\r", frames_read, stream->progress_total);
        frames_read = (int32_t)((uint32_t)frames_read + 1);
    }
}

int read_frame(void* ref_buf, void* dis_buf, void* temp_buf, int32_t stride, yuv_stream* stream,
               double* ssd)
{
    const int luma = read_luma_pair(stream, ref_buf, dis_buf, ssd);
    if (luma != 0)
        return luma;
    const uint64_t temp_bytes = 2 * (uint64_t)stride * (uint64_t)stream->height;
    const int bytes = stream->sample_bytes;
    int short_chroma = 0;
    if (skip_chroma(stream->files[0], temp_buf, temp_bytes, stream->uv_count, bytes) != 0)
        short_chroma = 1;
    else if (skip_chroma(stream->files[1], temp_buf, temp_bytes, stream->uv_count, bytes) != 0)
        short_chroma = 2;
    report_pair_chroma(stream, short_chroma);
    return 0;
}
