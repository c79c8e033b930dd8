// The files this fuzzer itself has loaded (the C library first), with their
// build ids and load addresses: modules whose files exist on this machine,
// for the fuzz targets to give a dump's modules.
#pragma once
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
  uint64_t base = 0;  // where its first loadable segment is mapped
  uint64_t size = 0;  // up to the end of its last loadable segment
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
        uint64_t low = UINT64_MAX, high = 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          low = std::min<uint64_t>(low, info->dlpi_addr + (ph.p_vaddr & ~uint64_t{4095}));
          high = std::max<uint64_t>(high, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
        }
        if (high > low) {
          module.base = low;
          module.size = high - low;
        }
        if (path.empty() || path[0] != '/' || module.codeId.empty()) return 0;
        bool libc = path.find("/libc.so") != std::string::npos;
        modules->insert(libc ? modules->begin() : modules->end(), module);
        return 0;
      },
      &out);
  return out;
}

}  // namespace
