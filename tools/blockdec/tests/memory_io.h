// Runs the record loop over an in-memory input, collecting its output,
// messages and exit status (tests and the fuzz target).
#pragma once
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "../record_stream.h"

struct memory_run {
    std::vector<uint8_t> out;
    std::string messages;
    int status = 0;
};

struct memory_io_state {
    const uint8_t* in;
    size_t size;
    size_t pos;
    memory_run* run;
};

inline int memory_read_exact(void* ctx, void* buf, size_t n) {
    memory_io_state* s = (memory_io_state*)ctx;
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
// from earlier records and runs are part of what is exercised.
inline memory_run run_in_memory(const uint8_t* data, size_t size, const char* program) {
    static std::vector<uint8_t> src(RECORD_SRC_STORAGE, 0x5A), out(RECORD_OUT_STORAGE, 0xA5);
    memory_run run;
    memory_io_state state = {data, size, 0, &run};
    record_io io = {&state, memory_read_exact, memory_write_exact, memory_report};
    run.status = run_records(program, io, src.data(), out.data());
    return run;
}
