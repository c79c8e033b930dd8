// Recovers a thread's call stack from its registers and stack memory.
#pragma once
#include "minidump_reader.h"

#include <cstdint>
#include <functional>
#include <vector>

enum class FoundBy { Context, FramePointer, Scan };

struct StackFrame {
  uint64_t ip = 0;
  uint64_t sp = 0;
  uint64_t fp = 0;
  FoundBy how = FoundBy::Context;
};

constexpr size_t kMaxFrames = 1024;

// Fills out with the count code bytes of module index that end at offset
// (relative to the module's base); false when they are not known.
using CodeBytesReader = std::function<bool(int index, uint64_t offset, uint8_t* out, size_t count)>;

const char* FoundByName(FoundBy how);
// Index into dump.modules of the module containing address, or -1.
int ModuleIndexFor(const Minidump& dump, uint64_t address);
// Frame 0 comes from context; each caller from the frame-pointer chain
// where it holds, else from scanning the stack for a return address into
// executable code otherwise; with a code reader, a scanned value must also
// follow a call instruction where the code is known. At most kMaxFrames.
std::vector<StackFrame> WalkStack(const Minidump& dump, const CpuContext& context, const MemoryBlock& stack,
                                  const CodeBytesReader& code = nullptr);
// The stack memory of a thread: its own block, else a memory-list block
// that holds its stack pointer.
MemoryBlock StackMemoryFor(const Minidump& dump, const DumpThread& thread, const CpuContext& context);
