// Frame geometry: strides, limits, chroma counts and the progress total.
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include "yuv_reader.h"

namespace {

// Stride is 4 bytes per sample rounded up to 32: width 8 is exactly 32 bytes, width 9 is 36 bytes
// and rounds to 64, so 9x3 needs 64 * 3 = 192 bytes.
TEST(PlaneGeometry, StrideRoundsRowsUpTo32Bytes)
{
    EXPECT_EQ(plane_stride(1), 32);
    EXPECT_EQ(plane_stride(8), 32);
    EXPECT_EQ(plane_stride(9), 64);
    EXPECT_EQ(plane_stride(kMaxWidth), 2147483616);
    int32_t stride = 0;
    uint64_t bytes = 0;
    ASSERT_EQ(plane_geometry(9, 3, &stride, &bytes), 0);
    EXPECT_EQ(stride, 64);
    EXPECT_EQ(bytes, 192u);
    // At the largest accepted width with INT32_MAX rows the byte count still fits in 64 bits,
    // while one column more is refused with 1.
    ASSERT_EQ(plane_geometry(kMaxWidth, INT32_MAX, &stride, &bytes), 0);
    EXPECT_EQ(bytes, 2147483616ull * INT32_MAX);
    EXPECT_EQ(plane_geometry(kMaxWidth + 1, 1, &stride, &bytes), 1);
}

yuv_stream Stream(const char* format, int32_t w, int32_t h)
{
    yuv_stream s = {};
    s.format = format;
    s.width = w;
    s.height = h;
    return s;
}

TEST(MatchFormat, ChromaCountFollowsTheLumaProduct)
{
    // Width 3 and height 3 give a product of 9, so 4:2:2 has 9 chroma samples and 4:4:4 has 18;
    // 4:2:0 uses even products only, so 3x2 gives 6 / 2 = 3.
    struct { const char* name; int32_t w, h; uint64_t uv; int bytes; } cases[] = {
        {"yuv420p", 3, 2, 3, 1},      {"yuv420p10le", 3, 2, 3, 2},
        {"yuv422p", 3, 3, 9, 1},      {"yuv422p10le", 5, 1, 5, 2},
        {"yuv444p", 3, 3, 18, 1},     {"yuv444p10le", 1, 1, 2, 2},
    };
    for (const auto& c : cases) {
        yuv_stream s = Stream(c.name, c.w, c.h);
        ASSERT_EQ(match_format(&s), 0) << c.name;
        EXPECT_EQ(s.uv_count, c.uv) << c.name;
        EXPECT_EQ(s.sample_bytes, c.bytes) << c.name;
    }
    // The product is a wrapping 32-bit one: 65536 * 65537 is 65536.
    EXPECT_EQ(luma_product(65536, 65537), 65536);
    // The chroma count follows the wrapped product, not the true one.
    yuv_stream wrapped = Stream("yuv422p", 65536, 65537);
    ASSERT_EQ(match_format(&wrapped), 0);
    EXPECT_EQ(wrapped.uv_count, 65536u);
}

TEST(ProgressTotal, WholeFramesOfTheShorterRegularFile)
{
    // mkstemp replaces the XXXXXX in place, so the arrays must be writable and their paths stay
    // valid for the unlink calls below.
    char ref_path[] = "/tmp/measure_ref_XXXXXX", dis_path[] = "/tmp/measure_dis_XXXXXX";
    int ref_fd = mkstemp(ref_path), dis_fd = mkstemp(dis_path);
    ASSERT_GE(ref_fd, 0);
    ASSERT_GE(dis_fd, 0);
    // 4x2 yuv420p frames are 12 bytes: 5.5 frames and 3.9 frames.
    char bytes[66] = {};
    ASSERT_EQ(write(ref_fd, bytes, 66), 66);
    ASSERT_EQ(write(dis_fd, bytes, 47), 47);
    yuv_stream s = Stream("yuv420p", 4, 2);
    ASSERT_EQ(match_format(&s), 0);
    s.files[0] = fdopen(ref_fd, "rb");
    s.files[1] = fdopen(dis_fd, "rb");
    // Whole frames only, from the shorter file: 66 / 12 = 5 and 47 / 12 = 3, so the total is 3.
    EXPECT_EQ(progress_total(&s), 3);
    fclose(s.files[1]);
    // Anything but a regular file: no total.
    s.files[1] = fopen("/dev/null", "rb");
    EXPECT_EQ(progress_total(&s), 0);
    fclose(s.files[1]);
    fclose(s.files[0]);
    // Removes the temporary files so that repeated runs leave nothing behind.
    unlink(ref_path);
    unlink(dis_path);
}

}  // namespace
