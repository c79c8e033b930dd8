// Builds small minidumps in memory for tests and fuzzing seeds, with the
// directory right after the header as crash-time writers place it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct BuiltLocation {
  uint32_t size = 0;
  uint32_t rva = 0;
};

struct BuiltThread {
  uint32_t id = 0;
  BuiltLocation context;
  uint64_t stackStart = 0;
  BuiltLocation stack;
};

struct BuiltModule {
  uint64_t base = 0;
  uint32_t size = 0;
  std::string path;
  std::vector<uint8_t> buildId;  // empty: no identifier record
};

class DumpBuilder {
 public:
  DumpBuilder();
  // Raw bytes at the end of the file (4-byte aligned); returns where.
  BuiltLocation Append(const std::vector<uint8_t>& bytes);
  BuiltLocation AppendContext(uint64_t rip, uint64_t rsp, uint64_t rbp);
  BuiltLocation AppendWords(const std::vector<uint64_t>& words);
  void AddStream(uint32_t type, BuiltLocation where);
  void AddThreadList(const std::vector<BuiltThread>& threads);
  void AddModuleList(const std::vector<BuiltModule>& modules);
  void AddException(uint32_t threadId, uint32_t code, uint64_t address, BuiltLocation context);
  void AddSystemInfo(uint16_t architecture);
  void AddLinuxMaps(const std::string& text);
  std::vector<uint8_t> Finish();

  std::vector<uint8_t> bytes;

 private:
  std::vector<uint8_t> directory_;
  uint32_t streams_ = 0;
};

void PutU16(std::vector<uint8_t>& out, uint16_t v);
void PutU32(std::vector<uint8_t>& out, uint32_t v);
void PutU64(std::vector<uint8_t>& out, uint64_t v);
void PokeU32(std::vector<uint8_t>& out, size_t offset, uint32_t v);

// A crash three frames deep in "/opt/demo/app" (base 0x400000), linked by
// frame pointers, over a stack at 0x7ffd00000000; thread id 77, SIGSEGV at
// 0x10. The caller's return addresses are 0x401100, 0x401200, 0x401300.
std::vector<uint8_t> SampleDump();
