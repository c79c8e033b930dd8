#include "frames_ahead.h"

#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include "luma_sums.h"

namespace {

// Bytes of a file read at a time, so that a piece of each file (psnr reads
// two) is still in the core's cache when it is summed.
const size_t kPieceBytes = 1024 * 1024;

// Reads n bytes at offset: 0 when all arrived, 2 when the file ended
// first, 1 on an error.
int read_at(int fd, void* buf, size_t n, uint64_t offset)
{
    char* p = (char*)buf;
    while (n > 0) {
        const ssize_t got = pread(fd, p, n, (off_t)offset);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        if (got == 0)
            return 2;
        p += got;
        n -= (size_t)got;
        offset += (uint64_t)got;
    }
    return 0;
}

// Whether the file has a byte at offset end - 1 (true for end 0).
bool has_bytes_to(int fd, uint64_t end)
{
    char byte;
    return end == 0 || read_at(fd, &byte, 1, end - 1) == 0;
}

pthread_mutex_t row_lock = PTHREAD_MUTEX_INITIALIZER;

// The per-plane row buffer of the sequential reader: when it cannot be
// had the read fails there (see frame_read.cpp). One at a time, as there:
// two at once could fail where the sequential reader does not.
bool row_buffer_available(int32_t width, int sample_bytes)
{
    pthread_mutex_lock(&row_lock);
    void* row = aligned_malloc((size_t)width * (size_t)sample_bytes);
    free(row);
    pthread_mutex_unlock(&row_lock);
    return row != nullptr;
}

uint64_t frame_bytes(const yuv_stream* s)
{
    return ((uint64_t)s->width * (uint64_t)s->height + s->uv_count) * (uint64_t)s->sample_bytes;
}

// Where the sequential reader stands before frame k: at the end of the
// file only when frame k - 1's chroma came short.
bool at_end_before(int fd, uint64_t k, uint64_t frame)
{
    return k > 0 && !has_bytes_to(fd, k * frame);
}

}  // namespace

bool frames_ahead_possible(const yuv_stream* s)
{
    const uint64_t luma = (uint64_t)s->width * (uint64_t)s->height;
    if (s->width <= 0 || s->height <= 0 || (uint64_t)(uint32_t)luma_product(s->width, s->height) != luma ||
        luma > (uint64_t)INT32_MAX)
        return false;
    for (FILE* f : s->files)
        if (f != nullptr && !regular_file(f))
            return false;
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
}

void measure_pair_at(const yuv_stream* s, uint64_t k, void* ref_raw, void* dis_raw,
                     frame_outcome* out)
{
    *out = frame_outcome();
    const int ref = fileno(s->files[0]), dis = fileno(s->files[1]);
    const uint64_t frame = frame_bytes(s), start = k * frame;
    const size_t bytes = (size_t)s->sample_bytes;
    const size_t count = (size_t)s->width * (size_t)s->height;
    const size_t piece = kPieceBytes / bytes;
    if (!row_buffer_available(s->width, s->sample_bytes)) {
        out->status = at_end_before(ref, k, frame) ? 2 : 1;
        return;
    }
    const bool dis_row = row_buffer_available(s->width, s->sample_bytes);
    int dis_status = dis_row ? 0 : (at_end_before(dis, k, frame) ? 2 : 1);
    plane_sums sums = {};
    for (size_t done = 0; done < count;) {
        const size_t n = count - done < piece ? count - done : piece;
        const uint64_t at = start + done * bytes;
        const int ref_status = read_at(ref, ref_raw, n * bytes, at);
        if (ref_status != 0) {
            out->status = ref_status;
            return;
        }
        // The reference's own end or error comes first, as when its whole
        // plane is read before the distorted one.
        if (dis_status == 0)
            dis_status = read_at(dis, dis_raw, n * bytes, at);
        if (dis_status == 0)
            add_squared_differences(&sums, ref_raw, dis_raw, n, s->sample_bytes);
        done += n;
    }
    if (dis_status != 0) {
        out->status = dis_status;
        return;
    }
    out->squares = sums.squares;
    // The distorted chroma is not read when the reference's came short.
    if (!has_bytes_to(ref, start + frame))
        out->short_chroma = 1;
    else if (!has_bytes_to(dis, start + frame))
        out->short_chroma = 2;
}

void measure_frame_at(const yuv_stream* s, uint64_t k, void* raw, bool squares, frame_outcome* out)
{
    *out = frame_outcome();
    const int fd = fileno(s->files[0]);
    const uint64_t frame = frame_bytes(s), start = k * frame;
    const size_t bytes = (size_t)s->sample_bytes;
    const size_t count = (size_t)s->width * (size_t)s->height;
    const size_t piece = kPieceBytes / bytes;
    if (!row_buffer_available(s->width, s->sample_bytes)) {
        out->status = at_end_before(fd, k, frame) ? 2 : 1;
        return;
    }
    plane_sums sums = {};
    for (size_t done = 0; done < count;) {
        const size_t n = count - done < piece ? count - done : piece;
        const int status = read_at(fd, raw, n * bytes, start + done * bytes);
        if (status != 0) {
            out->status = status;
            return;
        }
        add_samples(&sums, raw, n, s->sample_bytes, squares);
        done += n;
    }
    out->sum = sums.sum;
    out->squares = sums.squares;
    if (!has_bytes_to(fd, start + frame))
        out->short_chroma = 1;
}

struct frames_ahead {
    frame_measure measure;
    void* ctx;
    pthread_t thread;
    pthread_mutex_t lock;
    pthread_cond_t changed;
    uint64_t next;          // the next frame the caller takes
    uint64_t helper_frame;  // the frame in the helper's slot
    bool slot_full;
    bool stop;
    frame_outcome slot;
};

namespace {

// Odd frames, each once the caller has taken the one before it.
void* run_helper(void* arg)
{
    frames_ahead& a = *(frames_ahead*)arg;
    for (uint64_t k = 1;; k += 2) {
        frame_outcome outcome;
        a.measure(a.ctx, 1, k, &outcome);
        pthread_mutex_lock(&a.lock);
        while (a.slot_full && !a.stop)
            pthread_cond_wait(&a.changed, &a.lock);
        const bool stop = a.stop;
        if (!stop) {
            a.slot = outcome;
            a.helper_frame = k;
            a.slot_full = true;
            pthread_cond_broadcast(&a.changed);
        }
        pthread_mutex_unlock(&a.lock);
        // Nothing after an end or an error is wanted.
        if (stop || outcome.status != 0)
            return nullptr;
    }
}

}  // namespace

frames_ahead* frames_ahead_start(frame_measure measure, void* ctx)
{
    frames_ahead* a = (frames_ahead*)calloc(1, sizeof(frames_ahead));
    if (a == nullptr)
        return nullptr;
    a->measure = measure;
    a->ctx = ctx;
    pthread_mutex_init(&a->lock, nullptr);
    pthread_cond_init(&a->changed, nullptr);
    // The helper allocates in the main arena: an arena of its own reserves
    // 64 MiB of address space, so under a tight limit a row buffer the
    // sequential reader gets could fail, depending on which thread came
    // first. Its allocations are few and large; nothing is lost.
    mallopt(M_ARENA_MAX, 1);
    // A small stack: the helper needs little, and a tight address-space
    // limit should fail the planes' allocations, not this.
    pthread_attr_t attr;
    bool started = pthread_attr_init(&attr) == 0;
    if (started) {
        pthread_attr_setstacksize(&attr, 256 * 1024);
        started = pthread_create(&a->thread, &attr, run_helper, a) == 0;
        pthread_attr_destroy(&attr);
    }
    if (!started) {
        pthread_cond_destroy(&a->changed);
        pthread_mutex_destroy(&a->lock);
        free(a);
        return nullptr;
    }
    return a;
}

void frames_ahead_next(frames_ahead* a, frame_outcome* out)
{
    const uint64_t k = a->next++;
    if (k % 2 == 0) {
        a->measure(a->ctx, 0, k, out);
        return;
    }
    pthread_mutex_lock(&a->lock);
    while (!(a->slot_full && a->helper_frame == k))
        pthread_cond_wait(&a->changed, &a->lock);
    *out = a->slot;
    a->slot_full = false;
    pthread_cond_broadcast(&a->changed);
    pthread_mutex_unlock(&a->lock);
}

void frames_ahead_stop(frames_ahead* a)
{
    pthread_mutex_lock(&a->lock);
    a->stop = true;
    pthread_cond_broadcast(&a->changed);
    pthread_mutex_unlock(&a->lock);
    pthread_join(a->thread, nullptr);
    pthread_cond_destroy(&a->changed);
    pthread_mutex_destroy(&a->lock);
    free(a);
}
