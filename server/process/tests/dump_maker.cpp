// Writes the minidumps the server's processing tests send:
//   dump_maker sample FILE   a small crash three frames deep (SIGSEGV)
//   dump_maker heavy FILE    4096 threads sharing one stack whose every word
//                            looks like a return address: each walk scans the
//                            full frame limit, so walking all threads costs
//                            seconds of CPU and gigabytes of results
#include "tests/dump_builder.h"

#include <cstdio>
#include <cstring>
#include <fstream>

namespace {

std::vector<uint8_t> HeavyDump() {
  const uint64_t stack = 0x7ffd00000000;
  std::vector<uint64_t> words(4096);
  for (size_t k = 0; k < words.size(); ++k) words[k] = 0x401000 + 16 * (k % 256);
  DumpBuilder b;
  BuiltLocation context = b.AppendContext(0x401000, stack, 0);
  BuiltLocation memory = b.AppendWords(words);
  b.AddSystemInfo(9);
  std::vector<BuiltThread> threads;
  for (uint32_t id = 1; id <= 4096; ++id) threads.push_back({id, context, stack, memory});
  b.AddThreadList(threads);
  b.AddModuleList({{0x400000, 0x10000, "/opt/heavy/app", {0x01, 0x02, 0x03, 0x04}}});
  b.AddException(1, 11, 0x10, context);
  b.AddLinuxMaps("400000-401000 r--p 00000000 08:01 1 /opt/heavy/app\n"
                 "401000-410000 r-xp 00001000 08:01 1 /opt/heavy/app\n");
  return b.Finish();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (strcmp(argv[1], "sample") != 0 && strcmp(argv[1], "heavy") != 0)) {
    fprintf(stderr, "usage: dump_maker sample|heavy FILE\n");
    return 2;
  }
  std::vector<uint8_t> dump = strcmp(argv[1], "sample") == 0 ? SampleDump() : HeavyDump();
  std::ofstream out(argv[2], std::ios::binary);
  out.write(reinterpret_cast<const char*>(dump.data()), static_cast<std::streamsize>(dump.size()));
  return out.flush() ? 0 : 1;
}
