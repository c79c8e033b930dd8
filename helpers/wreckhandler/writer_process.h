// The process that writes the minidump at a crash: it shares the crashed
// process's memory (no copy of the page tables, however large the heap),
// runs on a stack reserved at installation, and stops the other threads
// with ptrace, which a thread of the crashed process itself could not.
#pragma once
#include "dump_writer.h"

// The dump of a large process may take a while; a writer that takes longer
// than this is stuck, and the crash goes on without its dump.
constexpr long kWriterTimeoutMs = 10000;

// Reserves the writer's stack (with a guard page below it); call once at
// installation. Without it the dump is written from the crashed thread.
void PrepareWriterProcess();
// Writes the dump file from the writer process and waits for it (at most
// kWriterTimeoutMs): 0, or the errno value of what failed.
int WriteDumpFromWriter(const CrashFacts& facts);
