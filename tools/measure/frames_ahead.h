// Regular files measured two frames at a time: the calling thread measures
// the even frames and a helper thread the odd ones, one frame ahead, each
// reading its frame's luma at the frame's offset. Frame outcomes are taken
// strictly in frame order, so what is printed, reported and returned is
// what the one-frame-after-another reader gives. Chroma is not copied: only
// whether it is complete matters, and its last byte tells.
#pragma once

#include "yuv_reader.h"

struct frame_outcome {
    int status;        // 0 measured, 1 error, 2 end of input
    double sum;        // moment: sum of the samples
    double squares;    // moment: of their squares; psnr: of the differences
    int short_chroma;  // 0, or 1 + the index of the first file whose chroma came short
};

// Whether the stream's files can be read that way: all regular files, a
// luma product that did not wrap, and a second CPU to run the helper on.
bool frames_ahead_possible(const yuv_stream* stream);

// Frame k of the files of a psnr stream (pair) or of a moment stream,
// through raw buffers of min(luma samples, one piece) samples each.
void measure_pair_at(const yuv_stream* stream, uint64_t k, void* ref_raw, void* dis_raw,
                     frame_outcome* out);
void measure_frame_at(const yuv_stream* stream, uint64_t k, void* raw, bool squares,
                      frame_outcome* out);

// lane 0 is the calling thread's, lane 1 the helper's: each has its own buffers.
typedef void (*frame_measure)(void* ctx, int lane, uint64_t k, frame_outcome* out);

struct frames_ahead;

// Starts the helper on frame 1; null when it cannot be started (nothing
// has been read then).
frames_ahead* frames_ahead_start(frame_measure measure, void* ctx);

// The outcome of the next frame, in order from frame 0.
void frames_ahead_next(frames_ahead* ahead, frame_outcome* out);

// Ends the helper (whatever frame it is on) and releases it.
void frames_ahead_stop(frames_ahead* ahead);
