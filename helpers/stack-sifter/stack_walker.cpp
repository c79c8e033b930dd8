#include "stack_walker.h"

#include "call_site.h"

#include <algorithm>
#include <cstdint>

namespace {

// How far a scan may look above a frame's stack pointer, in words. Enough
// for frames with a few kilobytes of locals.
constexpr uint64_t kScanWords = 512;
// Far above the stack a crash-time writer copies; bounds what one thread
// costs in memory.
constexpr uint64_t kMaxStackBytes = 8u << 20;
// Below the stack pointer: the red zone a leaf function may use.
constexpr uint64_t kRedZone = 128;

bool ReadStackWord(const MemoryBlock& stack, uint64_t address, uint64_t& out) {
  if (address < stack.start) return false;
  return ReadU64(stack.bytes, address - stack.start, out);
}

bool InStack(const MemoryBlock& stack, uint64_t address) {
  return address >= stack.start && address - stack.start < stack.bytes.size;
}

// A plausible return address: inside a module, and inside executable code
// when the dump says where that is.
bool IsCodeAddress(const Minidump& dump, uint64_t address) {
  if (address == 0 || ModuleIndexFor(dump, address) < 0) return false;
  if (dump.executable.empty()) return true;
  auto after = std::upper_bound(dump.executable.begin(), dump.executable.end(), address,
                                [](uint64_t a, const AddressRange& r) { return a < r.start; });
  if (after == dump.executable.begin()) return false;
  --after;
  return address < after->end;
}

bool StepByFramePointer(const Minidump& dump, const MemoryBlock& stack, const StackFrame& callee, StackFrame& caller) {
  uint64_t fp = callee.fp;
  if (fp % 8 != 0 || fp < callee.sp || !InStack(stack, fp)) return false;
  uint64_t savedFp, returnAddress;
  if (!ReadStackWord(stack, fp, savedFp) || !ReadStackWord(stack, fp + 8, returnAddress)) return false;
  if (!IsCodeAddress(dump, returnAddress)) return false;
  // A saved value that is no frame of ours (code without frame pointers
  // above) is kept anyway: the next step then fails over to scanning.
  caller.ip = returnAddress;
  caller.sp = fp + 16;
  caller.fp = savedFp;
  caller.how = FoundBy::FramePointer;
  return true;
}

enum class CallEvidence { Confirmed, Unknown, Rejected };

CallEvidence CheckCallSite(const Minidump& dump, const CodeBytesReader& code, uint64_t address) {
  if (!code) return CallEvidence::Unknown;
  int module = ModuleIndexFor(dump, address);
  if (module < 0) return CallEvidence::Unknown;
  uint8_t before[kCallSiteBytes];
  if (!code(module, address - dump.modules[static_cast<size_t>(module)].base, before, sizeof before))
    return CallEvidence::Unknown;
  return EndsWithCall(before) ? CallEvidence::Confirmed : CallEvidence::Rejected;
}

// Looks upward from the callee's stack pointer, below limit, for a return
// address. A candidate is rejected only on evidence (known code without a
// call before it) unless confirmedOnly asks for positive evidence.
bool StepByScan(const Minidump& dump, const MemoryBlock& stack, const StackFrame& callee, const CodeBytesReader& code,
                uint64_t limit, bool confirmedOnly, StackFrame& caller) {
  uint64_t slot = (callee.sp + 7) & ~uint64_t{7};
  for (uint64_t i = 0; i < kScanWords && slot < limit; ++i, slot += 8) {
    uint64_t value;
    if (!ReadStackWord(stack, slot, value)) return false;
    if (!IsCodeAddress(dump, value)) continue;
    CallEvidence evidence = CheckCallSite(dump, code, value);
    if (evidence == CallEvidence::Rejected || (confirmedOnly && evidence != CallEvidence::Confirmed)) continue;
    caller.ip = value;
    caller.sp = slot + 8;
    // A callee built with frame pointers pushed the caller's right below its
    // return address; otherwise the register was left alone.
    uint64_t pushed;
    if (ReadStackWord(stack, slot - 8, pushed) && pushed > caller.sp && InStack(stack, pushed))
      caller.fp = pushed;
    else
      caller.fp = callee.fp;
    caller.how = FoundBy::Scan;
    return true;
  }
  return false;
}

// The frame-pointer step from the innermost frame skips a caller when the
// crash happened in code that keeps no frame pointer (a C library routine
// called from our code): rbp then still belongs to that caller's caller.
// When the step leaves the innermost frame's module, a confirmed return
// address below rbp is taken first.
bool StepFromInnermost(const Minidump& dump, const MemoryBlock& stack, const StackFrame& frame,
                       const CodeBytesReader& code, StackFrame& caller) {
  if (!StepByFramePointer(dump, stack, frame, caller))
    return StepByScan(dump, stack, frame, code, UINT64_MAX, false, caller);
  if (ModuleIndexFor(dump, frame.ip) == ModuleIndexFor(dump, caller.ip)) return true;
  StackFrame skipped;
  if (StepByScan(dump, stack, frame, code, frame.fp, true, skipped)) caller = skipped;
  return true;
}

}  // namespace

const char* FoundByName(FoundBy how) {
  switch (how) {
    case FoundBy::Context: return "context";
    case FoundBy::Cfi: return "cfi";
    case FoundBy::FramePointer: return "frame_pointer";
    case FoundBy::Scan: return "scan";
  }
  return "";
}

int ModuleIndexFor(const Minidump& dump, uint64_t address) {
  auto after = std::upper_bound(dump.moduleRanges.begin(), dump.moduleRanges.end(), address,
                                [](uint64_t a, const ModuleRange& r) { return a < r.start; });
  if (after == dump.moduleRanges.begin()) return -1;
  --after;
  return address < after->end ? static_cast<int>(after->index) : -1;
}

MemoryBlock StackMemoryFor(const Minidump& dump, const DumpThread& thread, const CpuContext& context,
                           std::vector<uint8_t>& storage) {
  MemoryRange range = thread.stack;
  if (range.size == 0) {
    for (const MemoryRange& block : dump.memory)
      if (context.rsp >= block.start && context.rsp - block.start < block.size) range = block;
  }
  uint64_t skip = 0;
  if (context.rsp - kRedZone >= range.start && context.rsp - kRedZone - range.start < range.size)
    skip = context.rsp - kRedZone - range.start;
  uint64_t length = std::min(range.size - skip, kMaxStackBytes);
  storage.clear();
  if (length == 0 || !ReadRange(dump.source, range.rva + skip, length, storage)) return MemoryBlock{};
  return MemoryBlock{range.start + skip, ByteView{storage.data(), storage.size()}};
}

std::vector<StackFrame> WalkStack(const Minidump& dump, const CpuContext& context, const MemoryBlock& stack,
                                  const CodeBytesReader& code, const CfiStepper& cfi) {
  std::vector<StackFrame> frames;
  StackFrame first{context.rip, context.rsp, context.rbp, FoundBy::Context, true, {}, 0};
  for (int r = 0; r < kGeneralRegisters; ++r) first.regs[r] = context.gpr[r];
  first.known = (1u << kGeneralRegisters) - 1;
  frames.push_back(first);
  // Words the rules ask for: the thread's stack, else any memory the dump
  // holds (a signal frame on another stack).
  WordReader read = [&dump, &stack](uint64_t address, uint64_t& out) {
    if (ReadStackWord(stack, address, out)) return true;
    uint8_t bytes[8];
    if (!ReadDumpMemory(dump, address, bytes, sizeof bytes)) return false;
    return ReadU64(ByteView{bytes, sizeof bytes}, 0, out);
  };
  while (frames.size() < kMaxFrames) {
    const StackFrame& callee = frames.back();
    StackFrame caller;
    StepResult rule = cfi ? cfi(callee, read, caller) : StepResult::NoRule;
    if (rule == StepResult::Outermost) break;
    // The frame a signal interrupted may sit anywhere; every other step
    // moves strictly up the stack, so the walk ends (or meets kMaxFrames).
    if (rule == StepResult::Found && (caller.sp > callee.sp || caller.activation)) {
      caller.how = FoundBy::Cfi;
      frames.push_back(caller);
      continue;
    }
    caller = StackFrame{};
    bool found = frames.size() == 1
                     ? StepFromInnermost(dump, stack, callee, code, caller)
                     : StepByFramePointer(dump, stack, callee, caller) ||
                           StepByScan(dump, stack, callee, code, UINT64_MAX, false, caller);
    if (!found) break;
    if (caller.sp <= callee.sp) break;
    frames.push_back(caller);
  }
  return frames;
}
