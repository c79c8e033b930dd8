// Recovers a thread's call stack from its registers and stack memory.
#pragma once
#include "minidump_reader.h"

#include <cstdint>
#include <functional>
#include <vector>

enum class FoundBy { Context, Cfi, FramePointer, Scan };

struct StackFrame {
  uint64_t ip = 0;
  uint64_t sp = 0;
  uint64_t fp = 0;
  FoundBy how = FoundBy::Context;
  // True when ip is where the frame stands (the crash, or a frame a signal
  // interrupted) rather than a return address, which points past its call.
  bool activation = false;
  // The other registers as far as known (DWARF numbering; rsp and rbp are
  // sp and fp): a bit per register in known.
  uint64_t regs[kGeneralRegisters] = {};
  uint32_t known = 0;
};

// The address to look up a frame's function and unwind rules by: a return
// address may sit past the end of its call's function (a call that does not
// return), so it is looked up one byte before.
inline uint64_t LookupAddress(const StackFrame& frame) { return frame.activation ? frame.ip : frame.ip - 1; }

enum class StepResult { Found, Outermost, NoRule };
// Recovers the caller from the call-frame information of the callee's
// module, reading stack words with read. Outermost: the rules say there is
// no caller. NoRule: no usable rule; the walk falls back.
using WordReader = std::function<bool(uint64_t address, uint64_t& out)>;
using CfiStepper = std::function<StepResult(const StackFrame& callee, const WordReader& read, StackFrame& caller)>;

constexpr size_t kMaxFrames = 1024;

// Fills out with the count code bytes of module index that end at offset
// (relative to the module's base); false when they are not known.
using CodeBytesReader = std::function<bool(int index, uint64_t offset, uint8_t* out, size_t count)>;

const char* FoundByName(FoundBy how);
// Index into dump.modules of the module containing address, or -1.
int ModuleIndexFor(const Minidump& dump, uint64_t address);
// Frame 0 comes from context; each caller from the call-frame information
// where cfi finds a rule, else from the frame-pointer chain where it holds,
// else from scanning the stack for a return address into executable code;
// with a code reader, a scanned value must also follow a call instruction
// where the code is known. At most kMaxFrames.
std::vector<StackFrame> WalkStack(const Minidump& dump, const CpuContext& context, const MemoryBlock& stack,
                                  const CodeBytesReader& code = nullptr, const CfiStepper& cfi = nullptr);
// Loads the stack memory of a thread into storage: its own block, else a
// memory-list block that holds its stack pointer; at most a few MiB from
// the stack pointer up.
MemoryBlock StackMemoryFor(const Minidump& dump, const DumpThread& thread, const CpuContext& context,
                           std::vector<uint8_t>& storage);
