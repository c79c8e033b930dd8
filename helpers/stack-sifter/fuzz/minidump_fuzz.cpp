// Fast libFuzzer target: the minidump reader, the stack walk of every thread
// and the JSON composition, over arbitrary bytes in memory; then the same
// walk with call-frame information and symbols from modules prepared once
// at start-up: the files this fuzzer itself has loaded, at fixed addresses
// (the C library where the seeds put it), stand in for the input's modules.
// Nothing is opened per input (minidump_modules_slow_fuzz gives each
// input's own modules files), and an input found here replays the same way
// in any run, whatever addresses the loader chose.
#include "minidump_reader.h"
#include "module_debug_info.h"
#include "stack_traces_json.h"
#include "fuzz/loaded_modules.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

// A few modules reach every path of the walk with help; the first one, the
// C library, is at the seeds' base for it, the program at the usual base
// of a program.
constexpr uint64_t kPreparedBases[] = {0x7f0000000000, 0x400000, 0x7f2000000000, 0x7f3000000000};
constexpr size_t kPreparedModules = sizeof kPreparedBases / sizeof kPreparedBases[0];

struct Prepared {
  Minidump modules;  // only its module list; the help refers to it
  ModuleHelp help;
};

const Prepared& PreparedModules() {
  static const Prepared* prepared = [] {
    auto* p = new Prepared;
    for (const LoadedModule& m : LoadedModules()) {
      if (p->modules.modules.size() == kPreparedModules) break;
      if (m.size == 0) continue;
      uint64_t base = kPreparedBases[p->modules.modules.size()];
      p->modules.modules.push_back(DumpModule{base, m.size, m.path, m.codeId});
    }
    for (size_t i = 0; i < p->modules.modules.size(); ++i) {
      const DumpModule& m = p->modules.modules[i];
      p->modules.moduleRanges.push_back(ModuleRange{m.base, m.base + m.size, i});
    }
    std::sort(p->modules.moduleRanges.begin(), p->modules.moduleRanges.end(),
              [](const ModuleRange& a, const ModuleRange& b) { return a.start < b.start; });
    p->help = MakeModuleHelp(p->modules);
    return p;
  }();
  return *prepared;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  PreparedModules();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Prepared& prepared = PreparedModules();
  Minidump dump;
  ParseMinidump(ByteView{data, size}, dump);
  Json::Value traces = BuildStackTraces(dump, true);
  if (!traces.isObject()) abort();
  if (prepared.modules.modules.empty() || dump.modules.empty()) return 0;
  dump.modules = prepared.modules.modules;
  dump.moduleRanges = prepared.modules.moduleRanges;
  Json::Value named = BuildStackTraces(dump, true, prepared.help);
  if (!named.isObject()) abort();
  return 0;
}
