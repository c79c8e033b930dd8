// Throughput of the literal model decoder (full 1024-term transform, one
// tree node per bit) over a record stream, for comparison with blockdec.
#include <stdio.h>
#include <time.h>

#include <vector>

#include "../../tools/blockdec/huffman_tables.h"
#include "../../tools/blockdec/inverse_transform.h"
#include "../../tools/blockdec/tests/reference_decoder.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s STREAM\n", argv[0]);
        return 2;
    }
    init_huff_tables();
    init_inverse_transform();
    FILE* f = fopen(argv[1], "rb");
    if (!f) return 1;
    std::vector<uint8_t> data;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    fclose(f);
    timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    ref_result r = ref_run(data, "reference");
    clock_gettime(CLOCK_MONOTONIC, &b);
    double secs = (double)(b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) * 1e-9;
    // Count decoded pixels from the output records (luma samples = 2/3 of a frame).
    double pixels = 0;
    for (size_t pos = 0; pos + 4 <= r.out.size();) {
        int32_t size = (int32_t)(r.out[pos] | r.out[pos + 1] << 8 | r.out[pos + 2] << 16 |
                                 (uint32_t)r.out[pos + 3] << 24);
        pos += 4;
        if (size > 0) {
            pixels += size * 2.0 / 3.0;
            pos += (size_t)size;
        }
    }
    printf("%.2f\n", pixels / secs / 1e6);
    return 0;
}
