// The naming half of a walk, for bench/symbols.sh: one "report" whose
// frames lie at the given addresses of the given modules, named as the
// walking child names them (symbol table, file:line, inlined calls) from
// the files a symbol store holds by build id. One process per report, as
// the server runs one walk child per report.
//   symbolize_bench STORE MODULES ADDRESSES
// MODULES: "PATH BUILD_ID BASE SIZE" lines (hex BASE, SIZE); ADDRESSES:
// "MODULE_INDEX OFFSET" lines (hex OFFSET from the module's base). Prints
// "INDEX OFFSET FUNCTION FILE:LINE" (tab-separated) per frame, inlined
// ones first.
#include "dump_walk.h"
#include "module_debug_info.h"
#include "symbol_store.h"

#include <sys/resource.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: symbolize_bench STORE MODULES ADDRESSES\n";
    return 2;
  }
  Minidump dump;
  std::ifstream modules(argv[2]);
  std::string line;
  while (std::getline(modules, line)) {
    std::istringstream in(line);
    DumpModule m;
    in >> m.path >> m.codeId >> std::hex >> m.base >> m.size;
    if (in) dump.modules.push_back(m);
  }
  ModuleHelp help = MakeModuleHelp(dump, wreckyard::LocateInRoots({{argv[1], wreckyard::kFoundInStore}}));
  std::ifstream addresses(argv[3]);
  size_t index = 0;
  uint64_t offset = 0;
  while (addresses >> std::dec >> index >> std::hex >> offset) {
    if (index >= dump.modules.size()) continue;
    char ip[24];
    std::snprintf(ip, sizeof ip, "0x%" PRIx64, dump.modules[index].base + offset);
    Json::Value frame(Json::objectValue), named(Json::arrayValue);
    frame["ip"] = ip;
    frame["found_by"] = "context";  // the address itself is looked up
    std::string name;
    uint64_t start = 0;
    if (help.symbol && help.symbol(dump.modules[index].base + offset, name, start)) frame["function"] = name;
    wreckyard::NameFrame(help, frame, named);
    for (const Json::Value& f : named)
      std::cout << index << "\t" << std::hex << offset << std::dec << "\t" << f.get("function", "??").asString()
                << "\t" << f.get("file", "??").asString() << ":" << f.get("line", 0).asInt() << "\n";
  }
  // What the report cost in file reading: bytes read() and pages faulted in
  // (the debug files are mapped), for bench/symbols.sh.
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0, rchar = 0;
  while (io >> key >> value)
    if (key == "rchar:") rchar = value;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::cerr << "read " << rchar << " faults " << usage.ru_minflt + usage.ru_majflt << "\n";
  return 0;
}
