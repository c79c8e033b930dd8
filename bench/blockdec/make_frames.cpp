// Benchmark input: FRAMES frames of moving, natural-looking 640x480 content
// as one blockdec record stream, and optionally the same frames as PPM
// pictures for the comparison codec.
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "../../tools/blockdec/huffman_tables.h"
#include "../../tools/blockdec/tests/synthetic_images.h"
#include "../../tools/blockdec/tests/test_encoder.h"

// Converts the planar frame (full-size luma, chroma planes at half width and half height) to
// packed RGB with the JFIF YCbCr equations, chroma centred on 128; false when the file cannot be
// opened, written or closed.
static bool write_ppm(const std::string& path, const enc_image& img) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    fprintf(f, "P6\n%d %d\n255\n", img.width, img.height);
    std::vector<uint8_t> rgb((size_t)img.width * img.height * 3);
    // Chroma row length: for 640 columns cw is 320, so pixel (5, 3) reads chroma sample 1 * 320 +
    // 2 = 322, shared by its 2x2 block.
    int32_t cw = img.width / 2;
    for (int32_t y = 0; y < img.height; y++)
        for (int32_t x = 0; x < img.width; x++) {
            double Y = img.y[(size_t)y * img.width + x];
            double cb = img.u[(size_t)(y / 2) * cw + x / 2] - 128.0;
            double cr = img.v[(size_t)(y / 2) * cw + x / 2] - 128.0;
            uint8_t* p = &rgb[((size_t)y * img.width + x) * 3];
            p[0] = clamp_u8(Y + 1.402 * cr);
            p[1] = clamp_u8(Y - 0.344136 * cb - 0.714136 * cr);
            p[2] = clamp_u8(Y + 1.772 * cb);
        }
    // The write result is kept so that fclose runs either way.
    bool ok = fwrite(rgb.data(), 1, rgb.size(), f) == rgb.size();
    return fclose(f) == 0 && ok;
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s OUT_STREAM FRAMES QUALITY [PPM_DIR PPM_EVERY]\n", argv[0]);
        return 2;
    }
    init_huff_tables();
    const int frames = atoi(argv[2]), quality = atoi(argv[3]);
    const int every = argc > 5 ? atoi(argv[5]) : 0;
    FILE* out = fopen(argv[1], "wb");
    if (!out) return 1;
    size_t payload_bytes = 0;
    for (int i = 0; i < frames; i++) {
        enc_image img = make_image(IMAGE_NATURAL, 640, 480, 1000 + i, 2.0 * i);
        // Rebuilt per frame, so a table nudged for one frame does not carry into the next.
        enc_settings s = enc_settings_for_quality(quality);
        std::vector<uint8_t> payload, stream;
        // A content word of eight zero bytes cannot be sent; nudge the last
        // table entry until there is none.
        while (!encode_payload(img, s, payload)) s.luma_q[31]++;
        append_record(stream, img.width, img.height, 0, payload);
        payload_bytes += payload.size();
        if (fwrite(stream.data(), 1, stream.size(), out) != stream.size()) return 1;
        // PPM_EVERY of 10 writes frames 0, 10, 20 as frame_000.ppm, frame_010.ppm, frame_020.ppm;
        // without PPM_EVERY, every stays 0 and argv[4] is never read.
        if (every > 0 && i % every == 0) {
            char name[64];
            snprintf(name, sizeof name, "/frame_%03d.ppm", i);
            if (!write_ppm(std::string(argv[4]) + name, img)) return 1;
        }
    }
    if (fclose(out) != 0) return 1;
    // Bits per pixel of the payloads alone, record headers excluded: 30 frames with 1,152,000
    // payload bytes give 9,216,000 / 9,216,000 = 1.0000.
    printf("%.4f\n", payload_bytes * 8.0 / (640.0 * 480.0 * frames));
    return 0;
}
