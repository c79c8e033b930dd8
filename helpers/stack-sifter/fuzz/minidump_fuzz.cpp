// libFuzzer target: the minidump reader, the stack walk of every thread and
// the JSON composition, over arbitrary bytes in memory; then the same walk
// with call-frame information and symbols, the dump's modules standing for
// the files this fuzzer itself has loaded (the C library first), at the
// addresses the input gives them.
#include "minidump_reader.h"
#include "module_debug_info.h"
#include "stack_traces_json.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <elf.h>
#include <link.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct LoadedModule {
  std::string path;
  std::string codeId;
};

std::string NoteBuildId(const dl_phdr_info* info) {
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    const auto* p = reinterpret_cast<const uint8_t*>(info->dlpi_addr + ph.p_vaddr);
    const uint8_t* end = p + ph.p_memsz;
    while (p + sizeof(ElfW(Nhdr)) <= end) {
      ElfW(Nhdr) nh;
      std::memcpy(&nh, p, sizeof nh);
      const uint8_t* desc = p + sizeof nh + ((nh.n_namesz + 3) & ~3u);
      if (desc + nh.n_descsz > end) break;
      if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4) {
        std::string hex;
        for (size_t k = 0; k < nh.n_descsz; ++k) {
          hex += digits[desc[k] >> 4];
          hex += digits[desc[k] & 15];
        }
        return hex;
      }
      p = desc + ((nh.n_descsz + 3) & ~3u);
    }
  }
  return "";
}

std::vector<LoadedModule> LoadedModules() {
  std::vector<LoadedModule> out;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* arg) {
        auto* modules = static_cast<std::vector<LoadedModule>*>(arg);
        std::string path = info->dlpi_name != nullptr ? info->dlpi_name : "";
        if (path.empty()) {
          char self[PATH_MAX];
          ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
          if (n > 0) path.assign(self, static_cast<size_t>(n));
        }
        LoadedModule module{path, NoteBuildId(info)};
        if (path.empty() || path[0] != '/' || module.codeId.empty()) return 0;
        bool libc = path.find("/libc.so") != std::string::npos;
        modules->insert(libc ? modules->begin() : modules->end(), module);
        return 0;
      },
      &out);
  return out;
}

}  // namespace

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
  return traces.isObject() && named.isObject() ? 0 : 0;
}
