// The crashed process's other threads: stopped through ptrace by the
// dump-writing child so that their registers and stacks agree.
#pragma once
#include "minidump_layout.h"

#include <cstddef>
#include <sys/types.h>

// Every thread but the crashing one, up to this many; the rest are counted.
constexpr size_t kMaxOtherThreads = 16383;

using ThreadVisitor = void (*)(pid_t threadId, const MdContextAmd64& context, void* data);

// Attaches to every thread of pid except skip and calls visit with its
// registers while it stays stopped. Threads that cannot be attached are
// left out; leftOut counts those beyond the limit. Returns how many stopped.
size_t StopOtherThreads(pid_t pid, pid_t skip, ThreadVisitor visit, void* data, size_t& leftOut);
// Lets them all run again.
void ResumeThreads();
