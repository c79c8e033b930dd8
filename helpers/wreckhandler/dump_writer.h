// Writes a minidump of this process after a crash. Runs in the writer
// process that shares the crashed process's memory (writer_process.h), so
// it reads the crashed state in place and allocates nothing.
#pragma once
#include <cstdint>
#include <sys/types.h>
#include <ucontext.h>

struct CrashFacts {
  int signalNumber;  // 0: no crash, the dump of a running process
  int signalCode;
  uint64_t faultAddress;  // 0 for signals not raised by an instruction
  pid_t processId;
  pid_t threadId;
  const ucontext_t* context;
};

// Fills the facts that must not be gathered inside a signal handler (CPU
// identity, kernel version). Call once at start-up.
void PrepareDumpWriter();
// Writes the whole minidump to fd; false when a write failed.
bool WriteMinidump(int fd, const CrashFacts& facts);
