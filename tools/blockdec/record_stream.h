// The record loop: input records from a reader, output records to a writer.
// The program binds it to descriptors 0 and 1; the fuzz harness to memory.
#pragma once
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

enum io_status { IO_OK = 0, IO_ERROR = 1, IO_END = 2 };

struct record_io {
    void* ctx;
    // IO_OK, IO_ERROR (already reported) or IO_END (end of input / reader gone).
    int (*read_exact)(void* ctx, void* buf, size_t n);
    int (*write_exact)(void* ctx, const void* buf, size_t n);
    void (*report)(void* ctx, const char* format, va_list args);
};

// Storage the loop needs: src_buf with its slack, and the output record
// (4-byte size then dest_buf).
const size_t RECORD_SRC_STORAGE = 200000 + 64;
const size_t RECORD_OUT_STORAGE = 4 + 500000;

// Runs until the input ends or a fatal condition; returns the exit status.
int run_records(const char* program, const record_io& io, uint8_t* src_storage,
                uint8_t* out_storage);

// Descriptor-backed reader and writer; ctx is the program name.
int fd_read_exact(void* ctx, void* buf, size_t n);
int fd_write_exact(void* ctx, const void* buf, size_t n);
void fd_report(void* ctx, const char* format, va_list args);
