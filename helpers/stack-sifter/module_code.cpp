/*
 * Checks that a module file on this machine carries the GNU build id the dump records, then reads
 * code bytes from it by module offset. OpenMatchingFileAt validates the ELF and program headers
 * and compares the hex build id. The reader from MakeModuleFileReader opens each module on its
 * first request, keeps its loadable segments, and maps an offset through them to a file position.
 * Descriptors live in a shared Files object and close when the last copy of the reader goes. The
 * reader points at the dump's module list, so the dump must outlive it.
 */
#include "module_code.h"

#include <elf.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Note segments larger than this are skipped, not read.
constexpr uint64_t kMaxNotesBytes = 64 * 1024;

struct ModuleFile {
  // Set before opening, so a module whose file fails is not tried again.
  bool tried = false;
  int fd = -1;
  uint64_t firstLoad = 0;  // page of the first loadable segment
  // The PT_LOAD headers in file order; a read must fall inside the file bytes of one of them.
  std::vector<Elf64_Phdr> loads;
};

struct Files {
  std::vector<ModuleFile> modules;
  ~Files() {
    for (ModuleFile& m : modules)
      if (m.fd >= 0) close(m.fd);
  }
};

bool ReadAt(int fd, void* out, size_t size, uint64_t offset) {
  // A short read counts as failure.
  return pread(fd, out, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

std::string BuildIdHex(int fd, const std::vector<Elf64_Phdr>& phdrs) {
  static const char digits[] = "0123456789abcdef";
  for (const Elf64_Phdr& ph : phdrs) {
    if (ph.p_type != PT_NOTE || ph.p_filesz > kMaxNotesBytes) continue;
    std::vector<uint8_t> notes(ph.p_filesz);
    if (!ReadAt(fd, notes.data(), notes.size(), ph.p_offset)) continue;
    size_t pos = 0;
    while (pos + sizeof(Elf64_Nhdr) <= notes.size()) {
      Elf64_Nhdr nh;
      __builtin_memcpy(&nh, notes.data() + pos, sizeof nh);
      size_t name = pos + sizeof nh;
      // Name and descriptor are each padded to 4 bytes: a name size of 4 puts desc at name + 4, a
      // size of 5 at name + 8.
      size_t desc = name + ((nh.n_namesz + 3u) & ~3u);
      // Each size is bounded by the buffer before the sum, so huge sizes cannot wrap past the
      // check.
      if (nh.n_namesz > notes.size() || nh.n_descsz > notes.size() || desc + nh.n_descsz > notes.size()) break;
      if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 && notes[name] == 'G') {
        std::string hex;
        for (size_t i = 0; i < nh.n_descsz; ++i) {
          hex += digits[notes[desc + i] >> 4];
          hex += digits[notes[desc + i] & 15];
        }
        return hex;
      }
      pos = desc + ((nh.n_descsz + 3u) & ~3u);
    }
  }
  return "";
}

bool ReadLoadHeaders(int fd, std::vector<Elf64_Phdr>& phdrs) {
  Elf64_Ehdr eh;
  // Only 64-bit ELF with 1 to 256 program headers of the expected entry size is accepted.
  if (!ReadAt(fd, &eh, sizeof eh, 0) || eh.e_ident[EI_MAG0] != ELFMAG0 || eh.e_ident[EI_MAG1] != ELFMAG1 ||
      eh.e_ident[EI_MAG2] != ELFMAG2 || eh.e_ident[EI_MAG3] != ELFMAG3 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum == 0 || eh.e_phnum > 256)
    return false;
  phdrs.resize(eh.e_phnum);
  return ReadAt(fd, phdrs.data(), phdrs.size() * sizeof(Elf64_Phdr), eh.e_phoff);
}

void OpenModule(const DumpModule& module, ModuleFile& file) {
  file.tried = true;
  int fd = OpenMatchingModuleFile(module);
  std::vector<Elf64_Phdr> phdrs;
  if (fd < 0 || !ReadLoadHeaders(fd, phdrs)) {
    if (fd >= 0) close(fd);
    return;
  }
  bool first = true;
  for (const Elf64_Phdr& ph : phdrs) {
    if (ph.p_type != PT_LOAD) continue;
    // Rounded down to a 4 KiB page: a first segment at 0x400040 gives 0x400000.
    if (first) file.firstLoad = ph.p_vaddr & ~uint64_t{0xfff};
    first = false;
    file.loads.push_back(ph);
  }
  // Reached only after the headers parsed; on failure the descriptor was closed and fd stays -1.
  file.fd = fd;
}

}  // namespace

int OpenMatchingModuleFile(const DumpModule& module, std::string* problem) {
  if (module.codeId.empty()) {
    if (problem) *problem = "the dump records no build id for it";
    return -1;
  }
  if (module.path.empty() || module.path[0] != '/') {
    if (problem) *problem = "the dump names no file for it";
    return -1;
  }
  return OpenMatchingFileAt(module.path, module.codeId, problem);
}

int OpenMatchingFileAt(const std::string& path, const std::string& codeId, std::string* problem) {
  auto fail = [problem](const std::string& why, int fd) {
    if (problem) *problem = why;
    if (fd >= 0) close(fd);
    return -1;
  };
  // O_NONBLOCK and the regular-file check: a path from the dump must not
  // lead us into a FIFO or a device.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail("no file with that build id (nothing at " + path + ")", -1);
  struct stat st;
  std::vector<Elf64_Phdr> phdrs;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !ReadLoadHeaders(fd, phdrs))
    return fail("the file at " + path + " is not a readable ELF file", fd);
  if (BuildIdHex(fd, phdrs) != codeId) return fail("the file at " + path + " is of another build", fd);
  return fd;
}

CodeBytesReader MakeModuleFileReader(const Minidump& dump) {
  // Shared by copies of the reader, so each module is opened at most once across them.
  auto files = std::make_shared<Files>();
  files->modules.resize(dump.modules.size());
  const std::vector<DumpModule>* modules = &dump.modules;
  return [files, modules](int index, uint64_t offset, uint8_t* out, size_t count) {
    // The bytes read end at offset (those before a return address), so offset must be at least
    // count.
    if (index < 0 || static_cast<size_t>(index) >= files->modules.size() || offset < count) return false;
    ModuleFile& file = files->modules[static_cast<size_t>(index)];
    if (!file.tried) OpenModule((*modules)[static_cast<size_t>(index)], file);
    if (file.fd < 0) return false;
    // The module's base is where the first loadable page was mapped.
    uint64_t vaddr = file.firstLoad + offset - count;
    // The range must lie wholly in one segment's file bytes; one reaching past p_filesz or across
    // two segments fails.
    for (const Elf64_Phdr& ph : file.loads)
      if (vaddr >= ph.p_vaddr && vaddr + count <= ph.p_vaddr + ph.p_filesz)
        return ReadAt(file.fd, out, count, ph.p_offset + (vaddr - ph.p_vaddr));
    return false;
  };
}
