// The crashed process's other threads: stopped through ptrace by the
// dump-writing child so that their registers and stacks agree.
#pragma once
#include "minidump_layout.h"

#include <cstddef>
#include <sys/types.h>

struct StoppedThread {
  pid_t threadId;
  MdContextAmd64 context;
};

constexpr size_t kMaxOtherThreads = 64;

// Attaches to every thread of pid except skip and reads its registers.
// Threads that cannot be attached are left out. Returns how many stopped.
size_t StopOtherThreads(pid_t pid, pid_t skip, StoppedThread* threads, size_t capacity);
// Lets them run again.
void ResumeThreads(const StoppedThread* threads, size_t count);
