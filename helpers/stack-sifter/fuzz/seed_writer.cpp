// Writes the fuzzer's seed corpus: a well-formed sample crash and a few
// variants that reach the reader's less common paths.
#include "tests/dump_builder.h"

#include <cstdint>
#include <cstdio>
#include <dlfcn.h>
#include <string>
#include <vector>

namespace {

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// Frame-pointer-less stack: return addresses among data words.
std::vector<uint8_t> ScanningDump() {
  const uint64_t stack = 0x7ffe00000000;
  DumpBuilder b;
  BuiltLocation context = b.AppendContext(0x7f0000001000, stack, 0x1234);
  BuiltLocation memory = b.AppendWords({5, 0x7f0000002000, 0x999, 0x401111, 0, 0x402222, 0x7f0000003000});
  b.AddSystemInfo(9);
  b.AddThreadList({{5, context, stack, memory}, {6, context, stack, memory}});
  b.AddModuleList({{0x400000, 0x10000, "/opt/demo/app", {1, 2, 3}}, {0x7f0000000000, 0x200000, "/lib/libc.so.6", {}}});
  b.AddException(5, 6, 0, context);
  return b.Finish();
}

// A stack in the C library, for the fuzzer's walk with call-frame
// information (it gives the dump's first module the C library's file):
// frame 0 inside abort, return addresses into raise and
// __libc_start_main above it. Empty when the library cannot be found.
std::vector<uint8_t> LibraryDump() {
  auto offsetOf = [](const char* name) -> uint64_t {
    void* address = dlsym(RTLD_DEFAULT, name);
    Dl_info info;
    if (address == nullptr || dladdr(address, &info) == 0) return 0;
    return reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(info.dli_fbase);
  };
  uint64_t abortAt = offsetOf("abort"), raiseAt = offsetOf("raise"), startAt = offsetOf("__libc_start_main");
  if (abortAt == 0 || raiseAt == 0 || startAt == 0) return {};
  const uint64_t base = 0x7f0000000000, stack = 0x7ffe00000000;
  std::vector<uint64_t> words(96, 0);
  words[0] = base + raiseAt + 0x12;
  for (size_t i = 8; i < words.size(); i += 12) words[i] = base + startAt + 0x80 + i;
  DumpBuilder b;
  BuiltLocation context = b.AppendContext(base + abortAt + 0x20, stack, stack + 0x100);
  BuiltLocation memory = b.AppendWords(words);
  b.AddSystemInfo(9);
  b.AddThreadList({{5, context, stack, memory}});
  b.AddModuleList({{base, 0x400000, "/lib/libc.so.6", {1, 2, 3, 4}}});
  b.AddException(5, 6, 0, context);
  return b.Finish();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: minidump_seed_writer DIR\n");
    return 2;
  }
  std::string dir = argv[1];
  std::vector<uint8_t> sample = SampleDump();
  std::vector<uint8_t> padded = sample;
  PokeU32(padded, 8, 0xffffffffu);  // stream count in the billions
  bool ok = WriteFile(dir + "/sample.dmp", sample) && WriteFile(dir + "/scanning.dmp", ScanningDump()) &&
            WriteFile(dir + "/huge-count.dmp", padded) && WriteFile(dir + "/library.dmp", LibraryDump()) &&
            WriteFile(dir + "/half.dmp", std::vector<uint8_t>(sample.begin(), sample.begin() + sample.size() / 2));
  return ok ? 0 : 1;
}
