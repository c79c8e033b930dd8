// The record loop: input records from a reader, output records to a writer.
// The program binds it to descriptors 0 and 1; the fuzz harness to memory.
#pragma once
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

enum io_status { IO_OK = 0, IO_ERROR = 1, IO_END = 2 };

struct record_io {
    void* ctx;
    // IO_OK, IO_ERROR or IO_END (end of input). A read error is not
    // reported by the reader: its error number goes to *error and the loop
    // reports it in its turn, after the records before it are written.
    int (*read_exact)(void* ctx, void* buf, size_t n, int* error);
    // IO_OK, IO_ERROR (already reported) or IO_END (the reader has gone).
    int (*write_exact)(void* ctx, const void* buf, size_t n);
    void (*report)(void* ctx, const char* format, va_list args);
};

// Storage the loop needs: src_buf with its slack, and the output record
// (4-byte size then dest_buf).
const size_t RECORD_SRC_STORAGE = 200000 + 64;
const size_t RECORD_OUT_STORAGE = 4 + 500000;

// What a record has to say before its output (or instead of it, at the end).
enum note_kind { NOTE_NONE, NOTE_BOUNDS, NOTE_DEST_BUF, NOTE_SRC_BUF, NOTE_READ_ERROR };
struct record_note {
    int kind;
    int32_t value;  // the size named, or the error number
};

// Reads the next record's four fields and payload into field and src.
// Returns -1 when a whole record was read; otherwise the stream ends here
// with that exit status, after *note is reported.
int read_record(const record_io& io, int32_t field[4], uint8_t* src, record_note* note);

// Checks and decodes a record that read_record returned; the output record
// (size field and frame) goes to out. Returns the bytes of out to write;
// *note is to be reported before they are.
size_t decode_record(const int32_t field[4], uint8_t* src, uint8_t* out, record_note* note);

void report_note(const char* program, const record_io& io, const record_note& note);

// Runs until the input ends or a fatal condition; returns the exit status.
// One record at a time, through the two buffers given.
int run_records(const char* program, const record_io& io, uint8_t* src_storage,
                uint8_t* out_storage);

// Descriptor-backed reader and writer; ctx is the program name.
int fd_read_exact(void* ctx, void* buf, size_t n, int* error);
int fd_write_exact(void* ctx, const void* buf, size_t n);
void fd_report(void* ctx, const char* format, va_list args);
