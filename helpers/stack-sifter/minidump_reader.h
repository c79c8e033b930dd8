// Reads the parts of a minidump the stack walk needs. The file is
// untrusted: every problem becomes a status word, and whatever could still
// be read is kept. Only the header, the directory and the streams used are
// read; stack and memory bytes stay in the source until a walk asks.
#pragma once
#include "byte_view.h"
#include "dump_source.h"

#include <cstdint>
#include <string>
#include <vector>

// Registers in DWARF numbering: rax rdx rcx rbx rsi rdi rbp rsp r8..r15.
constexpr int kGeneralRegisters = 16;
constexpr int kRegRbp = 6;
constexpr int kRegRsp = 7;

struct CpuContext {
  uint64_t rip = 0;
  uint64_t rsp = 0;
  uint64_t rbp = 0;
  uint64_t gpr[kGeneralRegisters] = {};
};

// Bytes of the target's memory, in memory (a loaded stack).
struct MemoryBlock {
  uint64_t start = 0;
  ByteView bytes;
};

// Target memory [start, start + size) stored at rva in the dump.
struct MemoryRange {
  uint64_t start = 0;
  uint64_t rva = 0;
  uint64_t size = 0;
};

struct DumpThread {
  uint32_t id = 0;
  bool hasContext = false;
  CpuContext context;
  MemoryRange stack;
};

struct DumpModule {
  uint64_t base = 0;
  uint64_t size = 0;
  std::string path;
  std::string codeId;  // lower-case hex, empty when unknown
};

struct AddressRange {
  uint64_t start = 0;
  uint64_t end = 0;
};

struct ModuleRange {
  uint64_t start = 0;
  uint64_t end = 0;
  size_t index = 0;
};

struct Minidump {
  DumpSource source;
  // The first problem met ("OK" when none); problems lists them all.
  std::string status = "OK";
  std::vector<std::string> problems;
  bool hasSystemInfo = false;
  uint16_t cpuArchitecture = 0;
  uint32_t platformId = 0;
  std::vector<DumpThread> threads;
  std::vector<DumpModule> modules;
  // The modules sorted by base address, for lookups.
  std::vector<ModuleRange> moduleRanges;
  bool hasException = false;
  uint32_t exceptionThreadId = 0;
  uint32_t exceptionCode = 0;
  uint32_t exceptionFlags = 0;
  uint64_t exceptionAddress = 0;
  bool hasExceptionContext = false;
  CpuContext exceptionContext;
  std::vector<MemoryRange> memory;  // sorted by start
  // Executable mappings from the Linux maps stream, sorted; empty when the
  // dump has none.
  std::vector<AddressRange> executable;
};

constexpr uint16_t kCpuAmd64 = 9;

void AddProblem(Minidump& dump, const std::string& word);
// Parses the dump behind source, which dump keeps for later reads.
void ParseMinidump(const DumpSource& source, Minidump& dump);
// The same over a buffer in memory, which must outlive dump.
void ParseMinidump(const ByteView& file, Minidump& dump);
// Index of the thread that crashed, or -1.
int CrashingThreadIndex(const Minidump& dump);
// Reads target memory [address, address + n) from the dump's memory list.
bool ReadDumpMemory(const Minidump& dump, uint64_t address, uint8_t* out, size_t n);
