// psnr fmt ref dis w h: per-frame luma PSNR of a distorted raw YUV video
// against its reference.
#include <math.h>
#include <stdlib.h>

#include "yuv_reader.h"

namespace {

int Usage()
{
    puts("usage: psnr fmt ref dis w h\nfmts:\n\tyuv420p\n\tyuv422p\n\tyuv444p\n"
         "\tyuv420p10le\n\tyuv422p10le\n\tyuv444p10le");
    return 2;
}

int AllocationFailed(const char* name)
{
    printf("error: aligned_malloc failed for %s.\n", name);
    fflush(stdout);
    return 1;
}

int MeasureFrames(yuv_stream* s, void* ref_buf, void* dis_buf, void* temp_buf, int32_t stride)
{
    const bool words = s->sample_bytes == 2;
    const double peak = words ? 255.75 : 255.0;
    const double psnr_max = words ? 72.0 : 60.0;
    const double samples = (double)luma_product(s->width, s->height);
    for (int32_t n = 0;; n = (int32_t)((uint32_t)n + 1)) {
        double sum = 0.0;
        const int status = read_frame(ref_buf, dis_buf, temp_buf, stride, s, &sum);
        if (status != 0)
            return status == 2 ? 0 : 1;
        double mse = sum / samples;
        if (mse < 1e-10)
            mse = 1e-10;
        const double v = 10.0 * log10(peak * peak / mse);
        printf("psnr: %d %f\n", n, psnr_max > v ? v : psnr_max);
        fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 6)
        return Usage();
    yuv_stream s = {};
    s.format = argv[1];
    s.width = (int32_t)strtol(argv[4], nullptr, 10);
    s.height = (int32_t)strtol(argv[5], nullptr, 10);
    if (s.width <= 0 || s.height <= 0)
        return Usage();
    if (match_format(&s) != 0)
        return 1;
    s.files[0] = fopen(argv[2], "rb");
    if (s.files[0] == nullptr) {
        fprintf(stderr, "fopen ref_path %s failed.\n", argv[2]);
        return 1;
    }
    s.files[1] = fopen(argv[3], "rb");
    if (s.files[1] == nullptr) {
        fprintf(stderr, "fopen dis_path %s failed.\n", argv[3]);
        fclose(s.files[0]);
        return 1;
    }
    int status = 1;
    int32_t stride;
    uint64_t plane_bytes;
    if (plane_geometry(s.width, s.height, &stride, &plane_bytes) == 0) {
        s.progress_total = progress_total(&s);
        s.regular_files = regular_files(&s);
        // Buffers of float-plane size, so that a size too large for memory
        // fails here with its message; reading only uses their start, for
        // the piece of raw samples being summed.
        void* ref_buf = aligned_malloc(plane_bytes);
        void* dis_buf = ref_buf ? aligned_malloc(plane_bytes) : nullptr;
        void* temp_buf = dis_buf ? aligned_malloc(2 * plane_bytes) : nullptr;
        if (ref_buf == nullptr)
            status = AllocationFailed("ref_buf");
        else if (dis_buf == nullptr)
            status = AllocationFailed("dis_buf");
        else if (temp_buf == nullptr)
            status = AllocationFailed("temp_buf");
        else
            status = MeasureFrames(&s, ref_buf, dis_buf, temp_buf, stride);
        free(temp_buf);
        free(dis_buf);
        free(ref_buf);
    }
    fclose(s.files[1]);
    fclose(s.files[0]);
    return status;
}
