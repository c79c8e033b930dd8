// The own .debug_line reader against libdw's answer over whole text
// sections of real files: this test binary (uncompressed tables) and, where
// installed, the C library's debug file (compressed tables, many units).
#include "line_table.h"

#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

namespace {

std::string LibcDebugFile() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  // The build id of the C library this test runs on, read from its notes.
  while (std::getline(maps, line)) {
    size_t slash = line.find('/');
    if (slash == std::string::npos || line.find("/libc.so.6") == std::string::npos) continue;
    int fd = open(line.substr(slash).c_str(), O_RDONLY | O_CLOEXEC);
    Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
    std::string path;
    for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr && path.empty(); scn = elf_nextscn(elf, scn)) {
      GElf_Shdr shdr;
      if (gelf_getshdr(scn, &shdr) == nullptr || shdr.sh_type != SHT_NOTE) continue;
      Elf_Data* data = elf_getdata(scn, nullptr);
      GElf_Nhdr note;
      size_t at = 0, name = 0, desc = 0;
      while (data != nullptr && (at = gelf_getnote(data, at, &note, &name, &desc)) > 0) {
        if (note.n_type != NT_GNU_BUILD_ID) continue;
        const auto* id = static_cast<const unsigned char*>(data->d_buf) + desc;
        char hex[3];
        path = "/usr/lib/debug/.build-id/";
        for (size_t i = 0; i < note.n_descsz; ++i) {
          snprintf(hex, sizeof hex, "%02x", id[i]);
          path += hex;
          if (i == 0) path += '/';
        }
        path += ".debug";
      }
    }
    elf_end(elf);
    close(fd);
    return access(path.c_str(), R_OK) == 0 ? path : "";
  }
  return "";
}

// Every stride-th address of each executable section, ours beside libdw's.
void ExpectSameAsLibdw(const std::string& path, uint64_t stride) {
  SCOPED_TRACE(path);
  elf_version(EV_CURRENT);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
  LineTable ours(elf);
  ASSERT_TRUE(ours.usable());
  int fd2 = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  Dwarf* dwarf = dwarf_begin(fd2, DWARF_C_READ);
  ASSERT_NE(dwarf, nullptr);
  size_t checked = 0, named = 0;
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr || (shdr.sh_flags & SHF_EXECINSTR) == 0) continue;
    for (uint64_t a = shdr.sh_addr; a < shdr.sh_addr + shdr.sh_size; a += stride) {
      Dwarf_Die cu;
      // The padding between functions belongs to no unit for libdw, while
      // its sequence runs on to the next function: no frame lies there.
      if (dwarf_addrdie(dwarf, a, &cu) == nullptr) continue;
      Dwarf_Line* theirs = dwarf_getsrc_die(&cu, a);
      int theirLine = 0;
      const char* theirFile = theirs != nullptr ? dwarf_linesrc(theirs, nullptr, nullptr) : nullptr;
      if (theirs != nullptr) dwarf_lineno(theirs, &theirLine);
      bool theyKnow = theirFile != nullptr && theirLine > 0;
      std::string file;
      int line = 0;
      bool weKnow = ours.Find(a, file, line);
      ASSERT_EQ(weKnow, theyKnow) << std::hex << a;
      if (weKnow) {
        ASSERT_EQ(file, theirFile) << std::hex << a;
        ASSERT_EQ(line, theirLine) << std::hex << a;
        ++named;
      }
      ++checked;
    }
  }
  EXPECT_GT(named, checked / 4);  // the comparison covered real answers
  dwarf_end(dwarf);
  close(fd2);
  elf_end(elf);
  close(fd);
}

TEST(LineTable, AnswersAsLibdwDoesOverRealFiles) {
  ExpectSameAsLibdw("/proc/self/exe", 61);
  std::string libc = LibcDebugFile();
  if (libc.empty()) GTEST_SKIP() << "no debug file for the C library installed";
  ExpectSameAsLibdw(libc, 397);
}

std::vector<uint8_t> Section(Elf* elf, const char* wanted) {
  size_t names = 0;
  elf_getshdrstrndx(elf, &names);
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr shdr;
    gelf_getshdr(scn, &shdr);
    if (strcmp(elf_strptr(elf, names, shdr.sh_name), wanted) != 0) continue;
    if ((shdr.sh_flags & SHF_COMPRESSED) != 0) elf_compress(scn, 0, 0);
    Elf_Data* data = elf_getdata(scn, nullptr);
    const auto* p = static_cast<const uint8_t*>(data->d_buf);
    return std::vector<uint8_t>(p, p + data->d_size);
  }
  return {};
}

// Cut and bit-flipped copies of this binary's real tables: every lookup ends
// (no overrun, no endless loop) and a cut inside a header refuses the file.
TEST(LineTable, DamagedTablesEndCleanly) {
  elf_version(EV_CURRENT);
  int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
  std::vector<uint8_t> lines = Section(elf, ".debug_line"), lineStr = Section(elf, ".debug_line_str");
  elf_end(elf);
  close(fd);
  ASSERT_GT(lines.size(), 64u);
  auto address = reinterpret_cast<uint64_t>(&Section);  // relative: lookups below may miss, never crash
  std::string file;
  int line = 0;
  EXPECT_FALSE(LineTable(std::vector<uint8_t>(lines.begin(), lines.begin() + 20), lineStr, {}).usable());
  uint32_t seed = 12345;
  for (int round = 0; round < 200; ++round) {
    std::vector<uint8_t> bad = lines;
    for (int flips = 0; flips < 8; ++flips) {
      seed = seed * 1103515245 + 12345;
      bad[(seed >> 8) % bad.size()] ^= static_cast<uint8_t>(1u << (seed & 7));
    }
    seed = seed * 1103515245 + 12345;
    if (round % 2 == 1) bad.resize((seed >> 8) % bad.size());
    LineTable table(bad, lineStr, {});
    for (uint64_t a = 0; a < 0x40000; a += 0x777) table.Find(a, file, line);
    table.Find(address, file, line);
  }
}

TEST(LineTable, FileWithoutTablesIsNotUsable) {
  elf_version(EV_CURRENT);
  int fd = open("/bin/true", O_RDONLY | O_CLOEXEC);
  Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
  EXPECT_FALSE(LineTable(elf).usable());
  EXPECT_FALSE(LineTable(nullptr).usable());
  elf_end(elf);
  close(fd);
}

}  // namespace
