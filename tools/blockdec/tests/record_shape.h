// The shape every output of the record loop has, whatever its input: a
// sequence of length-prefixed records, -1 standing for a skipped frame
// (both fuzz targets), and what an input asks to be decoded.
#pragma once
#include <stdint.h>
#include <stdlib.h>

#include <vector>

inline int32_t le32(const uint8_t* p) {
    return (int32_t)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
                     (uint32_t)p[3] << 24);
}

inline bool well_formed_records(const std::vector<uint8_t>& out) {
    size_t pos = 0;
    while (pos < out.size()) {
        if (out.size() - pos < 4) return false;
        int32_t n = le32(&out[pos]);
        pos += 4;
        if (n == -1) continue;
        if (n < 0 || n > 500000 || out.size() - pos < (size_t)n) return false;
        pos += (size_t)n;
    }
    return true;
}

// Pixels of all frames the input asks to be decoded (before any check of
// their payloads).
inline double decoded_pixels(const uint8_t* data, size_t size) {
    double total = 0;
    for (size_t pos = 0; size - pos >= 16;) {
        int32_t w = le32(data + pos), h = le32(data + pos + 4), n = le32(data + pos + 12);
        if (n < 0 || n > 200000) break;
        if (w > 0 && h > 0 && (double)w * h <= 500000) total += (double)w * h;
        pos += 16;
        if (size - pos < (size_t)n) break;
        pos += (size_t)n;
    }
    return total;
}
