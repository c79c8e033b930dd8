// Fuzz target: whole input streams through the record loop. Every output
// must be a sequence of well-formed records and match the literal model,
// and the threaded loop must match the single-threaded one, also when the
// output fails part-way.
#include <stdint.h>
#include <stdlib.h>

#include "../huffman_tables.h"
#include "../inverse_transform.h"
#include "memory_io.h"
#include "reference_decoder.h"

static int32_t le32(const uint8_t* p) {
    return (int32_t)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
                     (uint32_t)p[3] << 24);
}

// Pixels of all frames the input asks to be decoded (before any check of
// their payloads).
static double decoded_pixels(const uint8_t* data, size_t size) {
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = false;
    if (!ready) {
        init_huff_tables();
        init_inverse_transform();
        ready = true;
    }
    memory_run run = run_in_memory(data, size, "blockdec");
    if (run.status < 0 || run.status > 2) abort();
    size_t pos = 0;
    while (pos < run.out.size()) {
        if (run.out.size() - pos < 4) abort();
        int32_t n = le32(&run.out[pos]);
        pos += 4;
        if (n == -1) continue;
        if (n < 0 || n > 500000 || run.out.size() - pos < (size_t)n) abort();
        pos += (size_t)n;
    }
    // The model is slow on large frames; compare only where it stays quick.
    memory_run threaded = run_in_memory(data, size, "blockdec", 3);
    if (threaded.out != run.out || threaded.status != run.status ||
        threaded.messages != run.messages)
        abort();
    memory_faults faults;
    faults.fail_write_at = size % 5;
    faults.write_failure = size % 2 ? IO_END : IO_ERROR;
    memory_run cut = run_in_memory(data, size, "blockdec", 1, faults);
    memory_run cut_threaded = run_in_memory(data, size, "blockdec", 2, faults);
    if (cut_threaded.out != cut.out || cut_threaded.status != cut.status ||
        cut_threaded.messages != cut.messages)
        abort();
    if (decoded_pixels(data, size) <= 200000) {
        ref_result want = ref_run(std::vector<uint8_t>(data, data + size), "blockdec");
        if (want.out != run.out || want.status != run.status || want.messages != run.messages)
            abort();
    }
    return 0;
}
