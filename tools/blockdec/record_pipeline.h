// The record loop on several cores: one thread reads records, several
// decode them, and the calling thread writes them strictly in stream order.
// What is written and reported, the exit status and the record the stream
// stops at are those of run_records; only the timing differs.
#pragma once
#include "record_stream.h"

// Decoders used when nothing else is asked for: the CPUs this process may
// run on (1 when that cannot be told), or BLOCKDEC_THREADS when it holds a
// positive number. At most RECORD_PIPELINE_MAX_DECODERS.
int record_decoders_wanted();
const int RECORD_PIPELINE_MAX_DECODERS = 64;

// Runs the stream with the given number of decoder threads (1 or more);
// records in flight are bounded by 2 * decoders + 2 whatever the stream's
// length. Returns the exit status, or -1 when the threads or their buffers
// could not be set up (nothing has been read then).
//
// join_reader false leaves the reading thread behind if it is still waiting
// in a read when the stream stops (after a write failure): a descriptor
// read may never return, and the process is about to end. Its buffers are
// then not freed. In-memory readers always return: join them.
int run_records_threaded(const char* program, const record_io& io, int decoders,
                         bool join_reader);
