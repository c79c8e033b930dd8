// moment order fmt video w h: per-frame mean (and, with order 2, mean of
// the squares) of the luma samples of a raw YUV video.
#include <stdlib.h>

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

int MeasureFrames(yuv_stream* s, int32_t order, void* pic_buf, void* temp_buf, uint64_t temp_bytes)
{
    FILE* video = s->files[0];
    const double samples = (double)luma_product(s->width, s->height);
    for (int32_t n = 0;; n = (int32_t)((uint32_t)n + 1)) {
        double sum = 0.0, squares = 0.0;
        if (read_luma(video, pic_buf, s->width, s->height, s->sample_bytes, &sum,
                      order == 2 ? &squares : nullptr) != 0)
            return feof(video) ? 0 : 1;
        if (skip_chroma(video, temp_buf, temp_bytes, s->uv_count, s->sample_bytes) != 0)
            fputs("dis fread u and v failed.\n", stderr);
        printf("1stmoment: %d %f\n", n, sum / samples);
        fflush(stdout);
        if (order == 2) {
            printf("2ndmoment: %d %f\n", n, squares / samples);
            fflush(stdout);
        }
    }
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
