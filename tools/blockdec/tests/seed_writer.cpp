// Writes the fuzz seed corpus: small encoded streams of each picture kind,
// odd sizes, padding, swapped chroma and a few deliberately broken records.
#include <stdio.h>

#include <string>
#include <vector>

#include "../huffman_tables.h"
#include "synthetic_images.h"
#include "test_encoder.h"

// Fails on open, on a short write or when fclose reports an error.
static bool write_file(const std::string& path, const std::vector<uint8_t>& data) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    init_huff_tables();
    std::string dir = argv[1];
    const int32_t sizes[][2] = {{16, 8}, {32, 16}, {64, 8}, {20, 12}, {5, 3}};
    int n = 0;
    // Each kind, size and quality gives one candidate, 60 in all. One that fails to encode is
    // skipped without using up n, so seed names stay consecutive.
    for (int kind = 0; kind < 4; kind++)
        for (auto& sz : sizes)
            for (int quality : {20, 75, 95}) {
                enc_image img = make_image((image_kind)kind, sz[0], sz[1], (unsigned)n);
                enc_settings s = enc_settings_for_quality(quality);
                s.zero_word_every = n % 3;
                std::vector<uint8_t> payload, stream;
                if (!encode_payload(img, s, payload)) continue;
                append_record(stream, sz[0], sz[1], n % 2, payload);
                // Every fourth seed adds an out-of-bounds record that reuses the payload, and
                // every fifth loses its last 7 bytes.
                if (n % 4 == 0) append_record(stream, 0, 8, 0, payload);
                if (n % 5 == 0) stream.resize(stream.size() - 7);
                if (!write_file(dir + "/seed" + std::to_string(n++), stream)) return 1;
            }
    return 0;
}
