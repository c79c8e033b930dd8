/*
 * Reads input records (four little-endian 32-bit fields, width, height, swap_uv and payload size,
 * then the payload), checks and decodes each into an output record (a little-endian 32-bit size,
 * -1 when there is no frame, then the frame), and writes it with any note reported first. Reading
 * and decoding are split into read_record and decode_record so that other callers can run them on
 * different threads. run_records calls the two in turn through a single pair of buffers. The fd_
 * functions bind the reader to descriptor 0, the writer to descriptor 1 and reports to stderr.
 */
#include "record_stream.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "frame_decoder.h"

// Loops because read may return fewer bytes than asked and retries on EINTR; end of input partway
// through a record still returns IO_END, so a truncated record ends the stream with status 0.
int fd_read_exact(void*, void* buf, size_t n, int* error) {
    uint8_t* p = (uint8_t*)buf;
    while (n > 0) {
        ssize_t got = read(0, p, n);
        if (got < 0) {
            if (errno == EINTR) continue;
            *error = errno;
            return IO_ERROR;
        }
        if (got == 0) return IO_END;
        p += got;
        n -= (size_t)got;
    }
    return IO_OK;
}

int fd_write_exact(void* ctx, const void* buf, size_t n) {
    const uint8_t* p = (const uint8_t*)buf;
    while (n > 0) {
        ssize_t put = write(1, p, n);
        if (put < 0) {
            if (errno == EINTR) continue;
            // A closed pipe counts as the reader having gone: IO_END, exit status 0, no message.
            if (errno == EPIPE) return IO_END;
            fprintf(stderr, "%s: error writing: %s\n", (const char*)ctx, strerror(errno));
            return IO_ERROR;
        }
        p += put;
        n -= (size_t)put;
    }
    return IO_OK;
}

void fd_report(void*, const char* format, va_list args) { vfprintf(stderr, format, args); }

static void report(const record_io& io, const char* format, ...) {
    va_list args;
    va_start(args, format);
    io.report(io.ctx, format, args);
    va_end(args);
}

// Shifts are done on unsigned bytes so none overflows; bytes FF FF FF FF give -1.
static int32_t read_le32(const uint8_t* p) {
    return (int32_t)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
                     (uint32_t)p[3] << 24);
}

static void write_le32(uint8_t* p, int32_t v) {
    uint32_t u = (uint32_t)v;
    p[0] = (uint8_t)u;
    p[1] = (uint8_t)(u >> 8);
    p[2] = (uint8_t)(u >> 16);
    p[3] = (uint8_t)(u >> 24);
}

// IO_END means a normal end (exit status 0), IO_ERROR exit status 1.
static int exit_status(int io_result) { return io_result == IO_ERROR ? 1 : 0; }

void report_note(const char* program, const record_io& io, const record_note& note) {
    switch (note.kind) {
    case NOTE_BOUNDS:
        report(io, "%s: error: width or height out of bounds\n", program);
        break;
    case NOTE_DEST_BUF:
        report(io, "%s: error: dest_buf too small, need: %d\n", program, note.value);
        break;
    case NOTE_SRC_BUF:
        report(io, "%s: error: src_buf too small, need: %d\n", program, note.value);
        break;
    case NOTE_READ_ERROR:
        report(io, "%s: error reading: %s\n", program, strerror(note.value));
        break;
    }
}

int read_record(const record_io& io, int32_t field[4], uint8_t* src, record_note* note) {
    note->kind = NOTE_NONE;
    int error = 0;
    for (int i = 0; i < 4; i++) {
        uint8_t raw[4];
        int st = io.read_exact(io.ctx, raw, 4, &error);
        if (st != IO_OK) {
            if (st == IO_ERROR) *note = {NOTE_READ_ERROR, error};
            return exit_status(st);
        }
        field[i] = read_le32(raw);
    }
    const int32_t size = field[3];
    // The unsigned compare also catches negative sizes: -1 becomes 0xFFFFFFFF, above the limit, so
    // it is reported with need -1 and the stream ends with status 2.
    if ((uint32_t)size > (uint32_t)SRC_BUF_SIZE) {
        *note = {NOTE_SRC_BUF, size};
        return 2;
    }
    // A size of 0 reads no payload; the record is still decoded.
    if (size > 0) {
        int st = io.read_exact(io.ctx, src, (size_t)size, &error);
        if (st != IO_OK) {
            if (st == IO_ERROR) *note = {NOTE_READ_ERROR, error};
            return exit_status(st);
        }
    }
    return -1;
}

size_t decode_record(const int32_t field[4], uint8_t* src, uint8_t* out, record_note* note) {
    const int32_t width = field[0], height = field[1], swap_uv = field[2], size = field[3];
    note->kind = NOTE_NONE;
    int32_t out_size = -1;
    // Subtracting 1 as unsigned turns 0 into 0xFFFFFFFF, so this single compare accepts exactly
    // 1..32767 for each dimension.
    if ((uint32_t)width - 1u > 32766u || (uint32_t)height - 1u > 32766u) {
        note->kind = NOTE_BOUNDS;
    } else {
        // 3 * width * height wraps like the 32-bit product it is.
        int32_t frame_size = (int32_t)(3u * (uint32_t)width * (uint32_t)height) / 2;
        // A size that wrapped negative fails this unsigned compare too and is reported with its
        // negative value.
        if ((uint32_t)frame_size > (uint32_t)DEST_BUF_SIZE)
            *note = {NOTE_DEST_BUF, frame_size};
        else if (decode_frame(src, size, width, height, swap_uv, frame_size, out + 4))
            out_size = frame_size;
    }
    // Written as -1 when the record was refused or decode_frame failed; only these 4 bytes are
    // then returned.
    write_le32(out, out_size);
    return 4 + (out_size < 0 ? 0 : (size_t)out_size);
}

int run_records(const char* program, const record_io& io, uint8_t* src, uint8_t* out) {
    for (;;) {
        int32_t field[4];
        record_note note;
        int end = read_record(io, field, src, &note);
        if (end >= 0) {
            report_note(program, io, note);
            return end;
        }
        size_t n = decode_record(field, src, out, &note);
        report_note(program, io, note);
        int st = io.write_exact(io.ctx, out, n);
        // A write error returns 1 and has already been reported by the writer; a gone reader
        // returns 0.
        if (st != IO_OK) return exit_status(st);
    }
}
