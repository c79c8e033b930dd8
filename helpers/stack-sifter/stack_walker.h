// Recovers a thread's call stack from its registers and stack memory.
#pragma once
#include "minidump_reader.h"

#include <cstdint>
#include <vector>

enum class FoundBy { Context, FramePointer, Scan };

struct StackFrame {
  uint64_t ip = 0;
  uint64_t sp = 0;
  uint64_t fp = 0;
  FoundBy how = FoundBy::Context;
};

constexpr size_t kMaxFrames = 1024;

const char* FoundByName(FoundBy how);
// Index into dump.modules of the module containing address, or -1.
int ModuleIndexFor(const Minidump& dump, uint64_t address);
// Frame 0 comes from context; each caller from the frame-pointer chain
// where it holds, else from scanning the stack for a return address into
// executable code. At most kMaxFrames frames.
std::vector<StackFrame> WalkStack(const Minidump& dump, const CpuContext& context, const MemoryBlock& stack);
// The stack memory of a thread: its own block, else a memory-list block
// that holds its stack pointer.
MemoryBlock StackMemoryFor(const Minidump& dump, const DumpThread& thread, const CpuContext& context);
