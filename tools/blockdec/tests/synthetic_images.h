// Synthetic test pictures: gradients, edges, noise and a textured mix.
#pragma once
#include <math.h>
#include <stdint.h>

#include <random>

#include "test_encoder.h"

enum image_kind { IMAGE_GRADIENT, IMAGE_EDGES, IMAGE_NOISE, IMAGE_NATURAL };

// Clamps to 0..255 and rounds to the nearest value.
inline uint8_t clamp_u8(double v) { return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : lround(v)); }

// t moves the content (for frame sequences).
inline enc_image make_image(image_kind kind, int32_t w, int32_t h, unsigned seed, double t = 0) {
    enc_image img;
    img.width = w;
    img.height = h;
    // Chroma is half size each way, rounded down, so a frame 1 pixel wide or high has empty chroma
    // planes.
    int32_t cw = w / 2, ch = h / 2;
    img.y.resize((size_t)w * h);
    img.u.resize((size_t)cw * ch);
    img.v.resize((size_t)cw * ch);
    // Seeded per call, so the same seed and t repeat the picture; noise is drawn for luma first,
    // then chroma.
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0, 1);
    auto luma = [&](double x, double y) -> double {
        switch (kind) {
        case IMAGE_GRADIENT: return 30 + 190 * (x + t) / (w + 1) * 0.6 + 80 * y / (h + 1);
        // A checkerboard of 11x7 cells, moved right by t.
        case IMAGE_EDGES: return ((int)((x + t) / 11) + (int)(y / 7)) % 2 ? 220 : 35;
        case IMAGE_NOISE: return 128 + 60 * noise(rng);
        default:
            return 70 + 90 * (x + t) / w + 40 * y / h + 25 * sin((x + 2 * t) / 9.0) * cos(y / 13.0) +
                   12 * sin((x - y) / 3.0 + t) + 4 * noise(rng);
        }
    };
    for (int32_t y = 0; y < h; y++)
        for (int32_t x = 0; x < w; x++) img.y[(size_t)y * w + x] = clamp_u8(luma(x, y));
    for (int32_t y = 0; y < ch; y++)
        for (int32_t x = 0; x < cw; x++) {
            // a fills U and b fills V; for edges, V gets stripes 5 columns wide.
            double a = kind == IMAGE_NOISE ? 128 + 40 * noise(rng) : 100 + 60 * sin((x + t) / 17.0);
            double b = kind == IMAGE_EDGES ? (x / 5 % 2 ? 90 : 170) : 150 - 50 * cos(y / 11.0 + t / 20);
            img.u[(size_t)y * cw + x] = clamp_u8(a);
            img.v[(size_t)y * cw + x] = clamp_u8(b);
        }
    return img;
}
