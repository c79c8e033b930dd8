// Runs the record loop over an in-memory input, collecting its output,
// messages and exit status (tests and the fuzz target).
#pragma once
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "../record_pipeline.h"
#include "../record_stream.h"

struct memory_run {
    std::vector<uint8_t> out;
    std::string messages;
    int status = 0;
};

// Faults to inject: a read error (error number read_errno) for any read
// that reaches past input offset read_error_at, and a write that ends the output (with
// write_failure: IO_END as for a closed pipe, or IO_ERROR) at write call
// number fail_write_at (counted from 0).
struct memory_faults {
    size_t read_error_at = (size_t)-1;
    int read_errno = 5;
    size_t fail_write_at = (size_t)-1;
    int write_failure = IO_END;
};

struct memory_io_state {
    const uint8_t* in;
    size_t size;
    size_t pos;
    size_t writes;
    memory_faults faults;
    memory_run* run;
};

inline int memory_read_exact(void* ctx, void* buf, size_t n, int* error) {
    memory_io_state* s = (memory_io_state*)ctx;
    if (s->pos + n > s->faults.read_error_at) {
        *error = s->faults.read_errno;
        return IO_ERROR;
    }
    if (s->size - s->pos < n) {
        s->pos = s->size;
        return IO_END;
    }
    memcpy(buf, s->in + s->pos, n);
    s->pos += n;
    return IO_OK;
}

inline int memory_write_exact(void* ctx, const void* buf, size_t n) {
    memory_io_state* s = (memory_io_state*)ctx;
    if (s->writes++ == s->faults.fail_write_at) {
        if (s->faults.write_failure == IO_ERROR) s->run->messages += "<write error>\n";
        return s->faults.write_failure;
    }
    const uint8_t* p = (const uint8_t*)buf;
    s->run->out.insert(s->run->out.end(), p, p + n);
    return IO_OK;
}

inline void memory_report(void* ctx, const char* format, va_list args) {
    memory_io_state* s = (memory_io_state*)ctx;
    char text[1024];
    vsnprintf(text, sizeof text, format, args);
    s->run->messages += text;
}

// Buffers are reused across calls like the program's, so stale contents
// from earlier records and runs are part of what is exercised. decoders
// above 1 runs the threaded loop with that many decoding threads.
inline memory_run run_in_memory(const uint8_t* data, size_t size, const char* program,
                                int decoders = 1, const memory_faults& faults = memory_faults()) {
    static std::vector<uint8_t> src(RECORD_SRC_STORAGE, 0x5A), out(RECORD_OUT_STORAGE, 0xA5);
    memory_run run;
    memory_io_state state = {data, size, 0, 0, faults, &run};
    record_io io = {&state, memory_read_exact, memory_write_exact, memory_report};
    run.status = decoders > 1 ? run_records_threaded(program, io, decoders, true)
                              : run_records(program, io, src.data(), out.data());
    return run;
}
