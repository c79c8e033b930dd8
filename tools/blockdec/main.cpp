// blockdec: compressed frame records on stdin to YUV 4:2:0 records on stdout.
#include <fcntl.h>

#include "fused_decoder.h"
#include "huffman_tables.h"
#include "inverse_transform.h"
#include "record_pipeline.h"
#include "record_stream.h"

static uint8_t src_storage[RECORD_SRC_STORAGE];
alignas(64) static uint8_t out_storage[RECORD_OUT_STORAGE];

int main(int argc, char** argv) {
    const char* program = argc > 0 && argv[0] ? argv[0] : "blockdec";
    // A 640x480 output record is 450 KiB: with the default 64 KiB pipes the
    // writer and reader switch seven times per frame, which costs more than
    // decoding it. Larger pipes where allowed; anything else (files, limits)
    // simply keeps what it has.
    fcntl(0, F_SETPIPE_SZ, 1 << 20);
    fcntl(1, F_SETPIPE_SZ, 1 << 20);
    init_huff_tables();
    init_inverse_transform();
    init_fused_decoder();
    record_io io = {(void*)program, fd_read_exact, fd_write_exact, fd_report};
    int decoders = record_decoders_wanted();
    if (decoders > 1) {
        int status = run_records_threaded(program, io, decoders, false);
        if (status >= 0) return status;
    }
    return run_records(program, io, src_storage, out_storage);
}
