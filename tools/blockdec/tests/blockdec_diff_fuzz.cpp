// Differential fuzz target: whole input streams through the record loop.
// Every output must match the literal model, and the threaded loop must
// match the single-threaded one, also when the output fails part-way.
// Slow by design (four decodes, two of them threaded); blockdec_fuzz is
// the fast one.
#include <stdint.h>
#include <stdlib.h>

#include "../huffman_tables.h"
#include "../inverse_transform.h"
#include "memory_io.h"
#include "record_shape.h"
#include "reference_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = false;
    if (!ready) {
        init_huff_tables();
        init_inverse_transform();
        ready = true;
    }
    memory_run run = run_in_memory(data, size, "blockdec");
    if (run.status < 0 || run.status > 2) abort();
    if (!well_formed_records(run.out)) abort();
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
