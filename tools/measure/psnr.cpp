// psnr fmt ref dis w h: per-frame luma PSNR of a distorted raw YUV video
// against its reference.
#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "frames_ahead.h"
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

// Prints a frame's line; false (after a message) when it cannot be written.
bool PrintLine(int32_t n, double sum, double samples, double peak, double psnr_max)
{
    double mse = sum / samples;
    if (mse < 1e-10)
        mse = 1e-10;
    const double v = 10.0 * log10(peak * peak / mse);
    if (printf("psnr: %d %f\n", n, psnr_max > v ? v : psnr_max) < 0 || fflush(stdout) != 0) {
        fprintf(stderr, "psnr: error writing: %s\n", strerror(errno));
        return false;
    }
    return true;
}

struct Lanes {
    const yuv_stream* stream;
    void* ref[2];
    void* dis[2];
};

void MeasurePair(void* ctx, int lane, uint64_t k, frame_outcome* out)
{
    const Lanes* lanes = (const Lanes*)ctx;
    measure_pair_at(lanes->stream, k, lanes->ref[lane], lanes->dis[lane], out);
}

int MeasureFrames(yuv_stream* s, void* ref_buf, void* dis_buf, void* temp_buf, int32_t stride,
                  uint64_t plane_bytes)
{
    const bool words = s->sample_bytes == 2;
    const double peak = words ? 255.75 : 255.0;
    const double psnr_max = words ? 72.0 : 60.0;
    const double samples = (double)luma_product(s->width, s->height);
    // Regular files: two frames at a time, each thread through buffers of
    // its own. The helper takes the two halves of the chroma buffer, which
    // that path never uses; a piece of raw samples (at most 2 bytes per
    // sample) fits in a float plane. Halves of the luma buffers would
    // overlap for planes under a 64-byte line.
    frames_ahead* ahead = nullptr;
    Lanes lanes = {s, {ref_buf, temp_buf}, {dis_buf, (char*)temp_buf + plane_bytes}};
    if (frames_ahead_possible(s))
        ahead = frames_ahead_start(MeasurePair, &lanes);
    int status = 0;
    for (int32_t n = 0;; n = (int32_t)((uint32_t)n + 1)) {
        double sum = 0.0;
        int read;
        if (ahead) {
            frame_outcome frame;
            frames_ahead_next(ahead, &frame);
            read = frame.status;
            if (read == 0) {
                sum = frame.squares;
                report_pair_chroma(s, frame.short_chroma);
            }
        } else {
            read = read_frame(ref_buf, dis_buf, temp_buf, stride, s, &sum);
        }
        if (read != 0) {
            status = read == 2 ? 0 : 1;
            break;
        }
        if (!PrintLine(n, sum, samples, peak, psnr_max)) {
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
            status = MeasureFrames(&s, ref_buf, dis_buf, temp_buf, stride, plane_bytes);
        free(temp_buf);
        free(dis_buf);
        free(ref_buf);
    }
    fclose(s.files[1]);
    fclose(s.files[0]);
    return status;
}
