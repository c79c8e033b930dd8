// moment order fmt video w h: per-frame mean (and, with order 2, mean of
// the squares) of the luma samples of a raw YUV video.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "frames_ahead.h"
#include "yuv_reader.h"

namespace {

int Usage()
{
    puts("usage: moment order fmt video w h\norder:\n\t1\n\t2\nfmts:\n\tyuv420p\n\tyuv422p\n"
         "\tyuv444p\n\tyuv420p10le\n\tyuv422p10le\n\tyuv444p10le");
    return 2;
}

int AllocationFailed(const char* name)
{
    printf("error: aligned_malloc failed for %s.\n", name);
    fflush(stdout);
    return 1;
}

// Prints one result line; false (after a message) when it cannot be written.
bool PrintLine(const char* name, int32_t n, double value)
{
    if (printf("%s: %d %f\n", name, n, value) < 0 || fflush(stdout) != 0) {
        fprintf(stderr, "moment: error writing: %s\n", strerror(errno));
        return false;
    }
    return true;
}

struct Lanes {
    const yuv_stream* stream;
    bool squares;
    void* raw[2];
};

void MeasureFrame(void* ctx, int lane, uint64_t k, frame_outcome* out)
{
    const Lanes* lanes = (const Lanes*)ctx;
    measure_frame_at(lanes->stream, k, lanes->raw[lane], lanes->squares, out);
}

int MeasureFrames(yuv_stream* s, int32_t order, void* pic_buf, void* temp_buf, uint64_t temp_bytes)
{
    FILE* video = s->files[0];
    const double samples = (double)luma_product(s->width, s->height);
    // A regular file: two frames at a time, through the start of each
    // buffer (a piece of raw samples fits in either).
    frames_ahead* ahead = nullptr;
    Lanes lanes = {s, order == 2, {pic_buf, temp_buf}};
    if (frames_ahead_possible(s))
        ahead = frames_ahead_start(MeasureFrame, &lanes);
    int status = 0;
    for (int32_t n = 0;; n = (int32_t)((uint32_t)n + 1)) {
        double sum = 0.0, squares = 0.0;
        bool short_chroma;
        if (ahead) {
            frame_outcome frame;
            frames_ahead_next(ahead, &frame);
            if (frame.status != 0) {
                status = frame.status == 2 ? 0 : 1;
                break;
            }
            sum = frame.sum;
            squares = frame.squares;
            short_chroma = frame.short_chroma != 0;
        } else {
            if (read_luma(video, pic_buf, s->width, s->height, s->sample_bytes, &sum,
                          order == 2 ? &squares : nullptr) != 0) {
                status = feof(video) ? 0 : 1;
                break;
            }
            short_chroma = skip_chroma(video, temp_buf, temp_bytes, s->uv_count, s->sample_bytes) != 0;
        }
        if (short_chroma)
            fputs("dis fread u and v failed.\n", stderr);
        if (!PrintLine("1stmoment", n, sum / samples) ||
            (order == 2 && !PrintLine("2ndmoment", n, squares / samples))) {
            status = 1;
            break;
        }
    }
    if (ahead)
        frames_ahead_stop(ahead);
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 6)
        return Usage();
    const int32_t order = (int32_t)strtol(argv[1], nullptr, 10);
    yuv_stream s = {};
    s.format = argv[2];
    s.width = (int32_t)strtol(argv[4], nullptr, 10);
    s.height = (int32_t)strtol(argv[5], nullptr, 10);
    if ((order != 1 && order != 2) || s.width <= 0 || s.height <= 0)
        return Usage();
    if (match_format(&s) != 0)
        return 1;
    s.files[0] = fopen(argv[3], "rb");
    if (s.files[0] == nullptr) {
        fprintf(stderr, "fopen video_path %s failed.\n", argv[3]);
        return 1;
    }
    int status = 1;
    int32_t stride;
    uint64_t plane_bytes;
    if (plane_geometry(s.width, s.height, &stride, &plane_bytes) == 0) {
        // Buffers of float-plane size, so that a size too large for memory
        // fails here with its message; reading only uses their start, for
        // the piece of raw samples being summed.
        void* pic_buf = aligned_malloc(plane_bytes);
        void* temp_buf = pic_buf ? aligned_malloc(2 * plane_bytes) : nullptr;
        if (pic_buf == nullptr)
            status = AllocationFailed("pic_buf");
        else if (temp_buf == nullptr)
            status = AllocationFailed("temp_buf");
        else
            status = MeasureFrames(&s, order, pic_buf, temp_buf, 2 * plane_bytes);
        free(temp_buf);
        free(pic_buf);
    }
    fclose(s.files[0]);
    return status;
}
