// Reads the parts of a minidump the stack walk needs. The file is
// untrusted: every problem becomes a status word, and whatever could still
// be read is kept.
#pragma once
#include "byte_view.h"

#include <cstdint>
#include <string>
#include <vector>

struct CpuContext {
  uint64_t rip = 0;
  uint64_t rsp = 0;
  uint64_t rbp = 0;
};

struct MemoryBlock {
  uint64_t start = 0;
  ByteView bytes;  // points into the dump
};

struct DumpThread {
  uint32_t id = 0;
  bool hasContext = false;
  CpuContext context;
  MemoryBlock stack;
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
  std::vector<MemoryBlock> memory;
  // Executable mappings from the Linux maps stream, sorted; empty when the
  // dump has none.
  std::vector<AddressRange> executable;
};

constexpr uint16_t kCpuAmd64 = 9;

void AddProblem(Minidump& dump, const std::string& word);
// Parses the whole buffer, which must stay alive while dump is used.
void ParseMinidump(const ByteView& file, Minidump& dump);
// Index of the thread that crashed, or -1.
int CrashingThreadIndex(const Minidump& dump);
