// Slow libFuzzer target: the minidump reader and the stack walk, then the
// same walk with call-frame information and symbols, the dump's modules
// standing for the files this fuzzer itself has loaded (the C library
// first), at the addresses the input gives them. Each input opens those
// files anew, which is what this target is for (file matching, overlapping
// ranges); minidump_fuzz is the fast one.
#include "minidump_reader.h"
#include "module_debug_info.h"
#include "stack_traces_json.h"
#include "fuzz/loaded_modules.h"

#include <algorithm>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<LoadedModule> loaded = LoadedModules();
  Minidump dump;
  ParseMinidump(ByteView{data, size}, dump);
  Json::Value traces = BuildStackTraces(dump, true);
  if (loaded.empty() || dump.modules.empty()) return 0;
  // A few modules are enough to reach every path; each one costs a file.
  if (dump.modules.size() > 4) dump.modules.resize(4);
  for (size_t i = 0; i < dump.modules.size(); ++i) {
    dump.modules[i].path = loaded[i % loaded.size()].path;
    dump.modules[i].codeId = loaded[i % loaded.size()].codeId;
  }
  dump.moduleRanges.erase(std::remove_if(dump.moduleRanges.begin(), dump.moduleRanges.end(),
                                         [&dump](const ModuleRange& r) { return r.index >= dump.modules.size(); }),
                          dump.moduleRanges.end());
  Json::Value named = BuildStackTraces(dump, true, MakeModuleHelp(dump));
  if (!traces.isObject() || !named.isObject()) abort();
  return 0;
}
