#include "record_pipeline.h"

#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>

#include "fused_decoder.h"

int record_decoders_wanted() {
    int n = 1;
    const char* env = getenv("BLOCKDEC_THREADS");
    long wanted = env ? strtol(env, nullptr, 10) : 0;
    if (wanted > 0) {
        n = wanted > RECORD_PIPELINE_MAX_DECODERS ? RECORD_PIPELINE_MAX_DECODERS : (int)wanted;
    } else {
        cpu_set_t set;
        if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
        if (n < 1) n = 1;
        if (n > RECORD_PIPELINE_MAX_DECODERS) n = RECORD_PIPELINE_MAX_DECODERS;
    }
    return n;
}

namespace {

enum slot_state { SLOT_FREE, SLOT_READ, SLOT_DECODING, SLOT_READY };

struct slot {
    uint8_t* src;
    uint8_t* out;
    int32_t field[4];
    int state;
    int end_status;  // -1 for a record, else the stream ends here
    record_note note;
    size_t out_bytes;
};

// Records are numbered from 0 in stream order; record k lives in slot
// k % slot_count until the writer has written it.
struct pipeline {
    const record_io* io;
    slot* slots;
    int64_t slot_count;
    pthread_mutex_t lock;
    pthread_cond_t slot_freed;     // reader waits
    pthread_cond_t record_read;    // decoders wait
    pthread_cond_t record_ready;   // writer waits
    int64_t filled;       // records handed over by the reader, the end included
    int64_t decodable;    // of those, records to decode (all but an end)
    int64_t next_decode;  // the next record a decoder takes
    int64_t next_write;   // the next record the writer writes
    bool reader_done;
    bool stop;
};

void* read_records(void* arg) {
    pipeline& p = *(pipeline*)arg;
    for (;;) {
        pthread_mutex_lock(&p.lock);
        while (!p.stop && p.filled - p.next_write >= p.slot_count)
            pthread_cond_wait(&p.slot_freed, &p.lock);
        if (p.stop) {
            pthread_mutex_unlock(&p.lock);
            return nullptr;
        }
        slot& s = p.slots[p.filled % p.slot_count];
        pthread_mutex_unlock(&p.lock);

        s.end_status = read_record(*p.io, s.field, s.src, &s.note);

        pthread_mutex_lock(&p.lock);
        p.filled++;
        if (s.end_status < 0) {
            s.state = SLOT_READ;
            p.decodable++;
            pthread_cond_signal(&p.record_read);
        } else {
            // The end goes to the writer as it is, after the records before it.
            s.state = SLOT_READY;
            p.reader_done = true;
            pthread_cond_broadcast(&p.record_read);
            pthread_cond_signal(&p.record_ready);
        }
        pthread_mutex_unlock(&p.lock);
        if (s.end_status >= 0) return nullptr;
    }
}

void* decode_records(void* arg) {
    pipeline& p = *(pipeline*)arg;
    pthread_mutex_lock(&p.lock);
    for (;;) {
        while (!p.stop && p.next_decode >= p.decodable && !p.reader_done)
            pthread_cond_wait(&p.record_read, &p.lock);
        if (p.stop || p.next_decode >= p.decodable) break;
        slot& s = p.slots[p.next_decode % p.slot_count];
        p.next_decode++;
        s.state = SLOT_DECODING;
        pthread_mutex_unlock(&p.lock);

        s.out_bytes = decode_record(s.field, s.src, s.out, &s.note);

        pthread_mutex_lock(&p.lock);
        s.state = SLOT_READY;
        pthread_cond_signal(&p.record_ready);
    }
    pthread_mutex_unlock(&p.lock);
    return nullptr;
}

// In stream order: each record's message, then its output; the stream's
// end (with its message) only after every record before it.
int write_records(pipeline& p, const char* program) {
    const record_io& io = *p.io;
    for (;;) {
        pthread_mutex_lock(&p.lock);
        slot& s = p.slots[p.next_write % p.slot_count];
        while (!(p.next_write < p.filled && s.state == SLOT_READY))
            pthread_cond_wait(&p.record_ready, &p.lock);
        pthread_mutex_unlock(&p.lock);

        report_note(program, io, s.note);
        if (s.end_status >= 0) return s.end_status;
        int st = io.write_exact(io.ctx, s.out, s.out_bytes);
        if (st != IO_OK) return st == IO_ERROR ? 1 : 0;

        pthread_mutex_lock(&p.lock);
        s.state = SLOT_FREE;
        p.next_write++;
        pthread_cond_signal(&p.slot_freed);
        pthread_mutex_unlock(&p.lock);
    }
}

void free_slots(slot* slots, int64_t count) {
    for (int64_t i = 0; i < count; i++) {
        free(slots[i].src);
        free(slots[i].out);
    }
    free(slots);
}

}  // namespace

int run_records_threaded(const char* program, const record_io& io, int decoders,
                         bool join_reader) {
    if (decoders < 1) decoders = 1;
    if (decoders > RECORD_PIPELINE_MAX_DECODERS) decoders = RECORD_PIPELINE_MAX_DECODERS;
    // Built once here rather than by the first frames, which decode at the
    // same time.
    init_fused_decoder();

    // One record being read, one being written, and two per decoder so
    // that a decoder finds the next record read while the writer is busy.
    const int64_t count = 2 * (int64_t)decoders + 2;
    slot* slots = (slot*)calloc((size_t)count, sizeof(slot));
    if (!slots) return -1;
    for (int64_t i = 0; i < count; i++) {
        slots[i].src = (uint8_t*)malloc(RECORD_SRC_STORAGE);
        // The frame starts 4 bytes in, as in the single-threaded buffer.
        slots[i].out = (uint8_t*)aligned_alloc(64, (RECORD_OUT_STORAGE + 63) / 64 * 64);
        if (!slots[i].src || !slots[i].out) {
            free_slots(slots, i + 1);
            return -1;
        }
    }

    pipeline* pp = (pipeline*)calloc(1, sizeof(pipeline));
    if (!pp) {
        free_slots(slots, count);
        return -1;
    }
    pipeline& p = *pp;
    p.io = &io;
    p.slots = slots;
    p.slot_count = count;
    pthread_mutex_init(&p.lock, nullptr);
    pthread_cond_init(&p.slot_freed, nullptr);
    pthread_cond_init(&p.record_read, nullptr);
    pthread_cond_init(&p.record_ready, nullptr);

    pthread_t decoder_threads[RECORD_PIPELINE_MAX_DECODERS];
    int started = 0;
    while (started < decoders &&
           pthread_create(&decoder_threads[started], nullptr, decode_records, pp) == 0)
        started++;
    pthread_t reader;
    bool reading = started > 0 && pthread_create(&reader, nullptr, read_records, pp) == 0;

    int status = -1;
    if (reading) status = write_records(p, program);

    pthread_mutex_lock(&p.lock);
    p.stop = true;
    pthread_cond_broadcast(&p.slot_freed);
    pthread_cond_broadcast(&p.record_read);
    pthread_mutex_unlock(&p.lock);
    for (int i = 0; i < started; i++) pthread_join(decoder_threads[i], nullptr);
    if (reading && !join_reader) {
        pthread_detach(reader);
        return status;
    }
    if (reading) pthread_join(reader, nullptr);
    pthread_cond_destroy(&p.record_ready);
    pthread_cond_destroy(&p.record_read);
    pthread_cond_destroy(&p.slot_freed);
    pthread_mutex_destroy(&p.lock);
    free(pp);
    free_slots(slots, count);
    return status;
}
