// Fast fuzz target: one single-threaded run of the record loop per input,
// whose output must be a sequence of well-formed records. The comparisons
// with the threaded loop and the model live in blockdec_diff_fuzz.
#include <stdint.h>
#include <stdlib.h>

#include "../huffman_tables.h"
#include "../inverse_transform.h"
#include "memory_io.h"
#include "record_shape.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    init_huff_tables();
    init_inverse_transform();
    return 0;
}

// Decoding cost grows with the pixels asked for, and the instrumented
// per-pixel loops dominate; inputs asking for more than this many are left
// to blockdec_diff_fuzz, so this target stays fast. Frames whose sizes are
// refused before decoding do not count and are still reached here.
static const double kPixelBudget = 16 * 1024;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (decoded_pixels(data, size) > kPixelBudget) return -1;
    // A write that fails part-way, for one input in four, so the error paths
    // are reached without a second decode.
    memory_faults faults;
    if (size % 4 == 3) {
        faults.fail_write_at = size % 7;
        faults.write_failure = size % 8 == 3 ? IO_END : IO_ERROR;
    }
    memory_run run = run_in_memory(data, size, "blockdec", 1, faults);
    if (run.status < 0 || run.status > 2 || !well_formed_records(run.out)) abort();
    return 0;
}
