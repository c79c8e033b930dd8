#include "module_debug_info.h"

#include "cfi_step.h"
#include "inline_frames.h"
#include "line_table.h"
#include "module_code.h"

#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <gelf.h>
#include <map>
#include <fcntl.h>
#include <libelf.h>
#include <memory>
#include <unordered_map>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct ModuleEntry {
  std::string path;
  std::string debugFile;  // what FindDebugInfo offered
  std::string givenDebugFile;  // what the caller's locator named, tried first
  const std::string* debugRoot = nullptr;
  int fd = -1;  // handed to libdw when it first needs the file
  Dwfl_Module* module = nullptr;
  // file:line without libdw's whole-file decompression, built on first use.
  bool linesTried = false;
  int debugFd = -1;
  Elf* debugElf = nullptr;
  std::unique_ptr<LineTable> lines;
  ~ModuleEntry() {
    lines.reset();
    if (debugElf != nullptr) elf_end(debugElf);
    if (debugFd >= 0) close(debugFd);
    if (fd >= 0) close(fd);
  }
};

// One symbol lookup's answer, kept for the run.
struct NamedAddress {
  bool found = false;
  std::string name;  // demangled
  uint64_t start = 0;
};

struct Session {
  Dwfl* dwfl = nullptr;
  // libdw searches a module's whole symbol table on every lookup, and the
  // threads of a process are mostly parked in the same few places: each
  // address is looked up once per run.
  std::unordered_map<uint64_t, NamedAddress> symbols;
  std::vector<std::string> fileProblems;  // by dump module index
  Dwfl_Callbacks callbacks{};
  std::string debugRoot;
  std::vector<std::unique_ptr<ModuleEntry>> entries;  // by dump module index
  ~Session() {
    if (dwfl != nullptr) dwfl_end(dwfl);
  }
};

// The verified file, read through libelf with pread rather than a mapping:
// a file truncated under us must not become SIGBUS.
int FindElf(Dwfl_Module*, void** userdata, const char*, Dwarf_Addr, char** fileName, Elf** elfp) {
  auto* entry = static_cast<ModuleEntry*>(*userdata);
  *elfp = nullptr;
  if (entry == nullptr || entry->fd < 0) return -1;
  Elf* elf = elf_begin(entry->fd, ELF_C_READ, nullptr);
  if (elf == nullptr || elf_kind(elf) != ELF_K_ELF) {
    if (elf != nullptr) elf_end(elf);
    return -1;
  }
  *elfp = elf;
  *fileName = strdup(entry->path.c_str());
  int fd = entry->fd;
  entry->fd = -1;  // libdw closes it with the module
  return fd;
}

// Only <root>/.build-id/xx/rest.debug, where distributions install debug
// files: no search by name, no network. libdw checks the file's build id.
int FindDebugInfo(Dwfl_Module* module, void** userdata, const char*, Dwarf_Addr, const char*, const char*, GElf_Word,
                  char** debugFileName) {
  auto* entry = static_cast<ModuleEntry*>(*userdata);
  const unsigned char* bits = nullptr;
  GElf_Addr vaddr = 0;
  int length = dwfl_module_build_id(module, &bits, &vaddr);
  if (entry == nullptr || length < 2) return -1;
  if (!entry->givenDebugFile.empty()) {
    int given = open(entry->givenDebugFile.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (given >= 0 && fstat(given, &st) == 0 && S_ISREG(st.st_mode)) {
      *debugFileName = strdup(entry->givenDebugFile.c_str());
      entry->debugFile = entry->givenDebugFile;
      return given;
    }
    if (given >= 0) close(given);
  }
  static const char digits[] = "0123456789abcdef";
  std::string path = *entry->debugRoot + "/.build-id/";
  for (int i = 0; i < length; ++i) {
    path += digits[bits[i] >> 4];
    path += digits[bits[i] & 15];
    if (i == 0) path += '/';
  }
  path += ".debug";
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(fd);
    fd = -1;
  }
  if (fd >= 0) {
    *debugFileName = strdup(path.c_str());
    entry->debugFile = path;
  }
  return fd;
}

// A C++ name in its source form; a C name without the symbol version a
// full symbol table appends ("__libc_start_main@@GLIBC_2.34").
std::string Demangle(const char* name) {
  if (name[0] != '_' || name[1] != 'Z') {
    const char* at = std::strchr(name, '@');
    return at != nullptr && at != name ? std::string(name, at) : name;
  }
  int status = 0;
  char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && plain != nullptr ? plain : name;
  free(plain);
  return out;
}

NamedAddress LookUpSymbol(Dwfl* dwfl, uint64_t address) {
  NamedAddress out;
  Dwfl_Module* module = dwfl_addrmodule(dwfl, address);
  if (module == nullptr) return out;
  GElf_Off offset = 0;
  GElf_Sym sym;
  const char* found = dwfl_module_addrinfo(module, address, &offset, &sym, nullptr, nullptr, nullptr);
  if (found == nullptr || found[0] == '\0') return out;
  out.found = true;
  out.name = Demangle(found);
  out.start = address - offset;
  return out;
}

bool HasSection(Elf* elf, const char* wanted) {
  size_t names = 0;
  if (elf == nullptr || elf_getshdrstrndx(elf, &names) != 0) return false;
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr shdr;
    const char* name = gelf_getshdr(scn, &shdr) != nullptr ? elf_strptr(elf, names, shdr.sh_name) : nullptr;
    if (name != nullptr && strcmp(name, wanted) == 0) return shdr.sh_type != SHT_NOBITS;
  }
  return false;
}

// The file libdw would take the line tables from: the module's own when it
// carries them, else the separate debug file it accepted for the symbols.
const LineTable* LinesOf(ModuleEntry& entry, GElf_Addr& bias) {
  Elf* elf = dwfl_module_getelf(entry.module, &bias);
  if (entry.linesTried) return entry.lines && entry.lines->usable() ? entry.lines.get() : nullptr;
  entry.linesTried = true;
  if (elf == nullptr) return nullptr;
  if (!HasSection(elf, ".debug_info")) {
    dwfl_module_getsymtab(entry.module);  // settles which debug file matched
    const char* debugFile = nullptr;
    dwfl_module_info(entry.module, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &debugFile);
    if (debugFile == nullptr || debugFile != entry.debugFile) return nullptr;
    entry.debugFd = open(entry.debugFile.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (entry.debugFd < 0) return nullptr;
    entry.debugElf = elf_begin(entry.debugFd, ELF_C_READ, nullptr);
    elf = entry.debugElf;
    if (elf == nullptr || !HasSection(elf, ".debug_info")) return nullptr;
  }
  entry.lines = std::make_unique<LineTable>(elf);
  return entry.lines->usable() ? entry.lines.get() : nullptr;
}

}  // namespace

ModuleHelp MakeModuleHelp(const Minidump& dump) { return MakeModuleHelp(dump, nullptr); }

ModuleHelp MakeModuleHelp(const Minidump& dump, const ModuleFileLocator& locate) {
  ModuleHelp help;
  help.code = MakeModuleFileReader(dump);
  elf_version(EV_CURRENT);
  auto session = std::make_shared<Session>();
  session->debugRoot = "/usr/lib/debug";
  session->callbacks.find_elf = FindElf;
  session->callbacks.find_debuginfo = FindDebugInfo;
  session->callbacks.section_address = dwfl_offline_section_address;
  session->dwfl = dwfl_begin(&session->callbacks);
  if (session->dwfl == nullptr) return help;
  session->entries.resize(dump.modules.size());
  session->fileProblems.resize(dump.modules.size());
  dwfl_report_begin(session->dwfl);
  for (size_t i = 0; i < dump.modules.size(); ++i) {
    const DumpModule& m = dump.modules[i];
    int fd = OpenMatchingModuleFile(m, &session->fileProblems[i]);
    std::string path = m.path;
    ModuleFiles given = locate && !m.codeId.empty() ? locate(m) : ModuleFiles{};
    // A debug file alone names frames too (its program headers place it).
    for (const std::string* other : {&given.executable, &given.debuginfo}) {
      if (fd >= 0 || other->empty()) continue;
      fd = OpenMatchingFileAt(*other, m.codeId);
      if (fd >= 0) path = *other;
    }
    if (fd < 0) continue;
    auto entry = std::make_unique<ModuleEntry>();
    entry->path = path;
    if (path != given.debuginfo) entry->givenDebugFile = given.debuginfo;
    entry->debugRoot = &session->debugRoot;
    entry->fd = fd;
    // Overlapping or empty ranges are refused by libdw: those modules are
    // simply left to the fallbacks.
    entry->module = dwfl_report_module(session->dwfl, path.c_str(), m.base, m.base + m.size);
    if (entry->module == nullptr) {
      session->fileProblems[i] = "its address range overlaps another module's";
      continue;
    }
    void** userdata = nullptr;
    dwfl_module_info(entry->module, &userdata, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (userdata != nullptr) *userdata = entry.get();
    session->entries[i] = std::move(entry);
  }
  dwfl_report_end(session->dwfl, nullptr, nullptr);

  help.cfi = [session](const StackFrame& callee, const WordReader& read, StackFrame& caller) {
    return CfiStep(session->dwfl, callee, read, caller);
  };
  help.symbol = [session](uint64_t address, std::string& name, uint64_t& start) {
    auto known = session->symbols.find(address);
    if (known == session->symbols.end())
      known = session->symbols.emplace(address, LookUpSymbol(session->dwfl, address)).first;
    if (!known->second.found) return false;
    name = known->second.name;
    start = known->second.start;
    return true;
  };
  help.debugFile = [session](size_t index) -> std::string {
    if (index >= session->entries.size() || !session->entries[index]) return "";
    const ModuleEntry& entry = *session->entries[index];
    const char* debugFile = nullptr;
    dwfl_module_info(entry.module, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &debugFile);
    // Only a separate file that libdw accepted (its build id matched).
    return debugFile != nullptr && debugFile == entry.debugFile ? entry.debugFile : "";
  };
  help.symbolProblem = [session](size_t index) -> std::string {
    if (index >= session->entries.size()) return "no such module";
    if (!session->entries[index]) return session->fileProblems[index];
    // .symtab (its own or a debug file's) or at least .dynsym.
    if (dwfl_module_getsymtab(session->entries[index]->module) <= 0) return "the file has no symbol table";
    return "";
  };
  help.moduleFile = [session](size_t index) -> std::string {
    return index < session->entries.size() && session->entries[index] ? session->entries[index]->path : "";
  };
  help.inlined = [session](uint64_t address) {
    return InlinedCallsAt(dwfl_addrmodule(session->dwfl, address), address);
  };
  std::map<Dwfl_Module*, ModuleEntry*> byModule;
  for (auto& entry : session->entries)
    if (entry) byModule[entry->module] = entry.get();
  help.sourceLine = [session, byModule](uint64_t address, std::string& file, int& line) {
    Dwfl_Module* module = dwfl_addrmodule(session->dwfl, address);
    auto known = byModule.find(module);
    GElf_Addr bias = 0;
    // A debug file the caller handed in is one libdw maps (uncompressed, as
    // the server keeps them): its own line lookup then reads only the unit
    // that holds the address, where the table here would read them all.
    bool given = known != byModule.end() && !known->second->givenDebugFile.empty() &&
                 known->second->debugFile == known->second->givenDebugFile;
    const LineTable* own = known != byModule.end() && !given ? LinesOf(*known->second, bias) : nullptr;
    if (own != nullptr) return own->Find(address - bias, file, line);
    Dwfl_Line* found = module != nullptr ? dwfl_module_getsrc(module, address) : nullptr;
    const char* name = found != nullptr ? dwfl_lineinfo(found, nullptr, &line, nullptr, nullptr, nullptr) : nullptr;
    if (name == nullptr || line <= 0) return false;
    file = name;
    return true;
  };
  return help;
}
