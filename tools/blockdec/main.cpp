// blockdec: compressed frame records on stdin to YUV 4:2:0 records on stdout.
#include "huffman_tables.h"
#include "inverse_transform.h"
#include "record_stream.h"

static uint8_t src_storage[RECORD_SRC_STORAGE];
alignas(64) static uint8_t out_storage[RECORD_OUT_STORAGE];

int main(int argc, char** argv) {
    const char* program = argc > 0 && argv[0] ? argv[0] : "blockdec";
    init_huff_tables();
    init_inverse_transform();
    record_io io = {(void*)program, fd_read_exact, fd_write_exact, fd_report};
    return run_records(program, io, src_storage, out_storage);
}
