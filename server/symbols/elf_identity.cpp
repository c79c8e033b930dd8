/*
 * Identifies ELF files through libelf and checks build-id text. ReadElfIdentity walks every
 * section header once, takes the build id from the first GNU build-id note it finds, and notes
 * whether .text, .debug_info or .symtab hold bytes. AnySection runs a caller's test over the
 * headers until one passes. Both functions open the file read-only and close the descriptor and
 * Elf handle on every way out, and IsBuildId also vets the id that ReadElfIdentity returns.
 */
#include "elf_identity.h"

#include <elf.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cstring>

namespace wreckyard {

bool IsBuildId(const std::string& text) {
  // Two digits per byte, so the length is even; upper-case letters and any other character fail,
  // so "ab12" passes while "abc" and "AB" do not.
  if (text.size() < 2 || text.size() > 128 || text.size() % 2) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

namespace {

std::string NoteBuildId(Elf_Data* data) {
  static const char digits[] = "0123456789abcdef";
  size_t offset = 0, name_offset = 0, desc_offset = 0;
  GElf_Nhdr note;
  while (data != nullptr && (offset = gelf_getnote(data, offset, &note, &name_offset, &desc_offset)) > 0) {
    // A GNU build-id note has type NT_GNU_BUILD_ID and the 4-byte name "GNU" with its NUL; other
    // notes in the section are skipped.
    if (note.n_type != NT_GNU_BUILD_ID || note.n_namesz != 4 ||
        memcmp(static_cast<char*>(data->d_buf) + name_offset, "GNU", 4) != 0)
      continue;
    std::string hex;
    auto* bytes = static_cast<unsigned char*>(data->d_buf) + desc_offset;
    // High nibble first, so byte 0x3f gives "3f".
    for (size_t i = 0; i < note.n_descsz; ++i) {
      hex += digits[bytes[i] >> 4];
      hex += digits[bytes[i] & 15];
    }
    return hex;
  }
  // An empty result lets ReadElfIdentity try the next note section.
  return "";
}

}  // namespace

bool AnySection(const std::string& path, const std::function<bool(const char* name, const GElf_Shdr& header)>& test) {
  // libelf needs elf_version called before elf_begin.
  elf_version(EV_CURRENT);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
  size_t names = 0;
  bool found = false;
  // An archive, an unknown kind or a missing section-name table leaves found false without testing
  // any header.
  if (elf != nullptr && elf_kind(elf) == ELF_K_ELF && elf_getshdrstrndx(elf, &names) == 0) {
    for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr && !found; scn = elf_nextscn(elf, scn)) {
      GElf_Shdr shdr;
      const char* name = gelf_getshdr(scn, &shdr) != nullptr ? elf_strptr(elf, names, shdr.sh_name) : nullptr;
      found = name != nullptr && test(name, shdr);
    }
  }
  if (elf != nullptr) elf_end(elf);
  close(fd);
  return found;
}

bool ReadElfIdentity(const std::string& path, ElfIdentity* identity, std::string* error) {
  elf_version(EV_CURRENT);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot read " + path + ": " + strerror(errno);
    return false;
  }
  Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
  size_t names = 0;
  bool is_elf = elf != nullptr && elf_kind(elf) == ELF_K_ELF && elf_getshdrstrndx(elf, &names) == 0;
  *identity = ElfIdentity{};
  for (Elf_Scn* scn = is_elf ? elf_nextscn(elf, nullptr) : nullptr; scn != nullptr; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr) continue;
    const char* name = elf_strptr(elf, names, shdr.sh_name);
    if (name == nullptr) continue;
    // SHT_NOBITS sections hold no bytes in the file, so a .text or .debug_info of that type counts
    // as absent.
    bool content = shdr.sh_type != SHT_NOBITS && shdr.sh_size > 0;
    if (shdr.sh_type == SHT_NOTE && identity->build_id.empty()) identity->build_id = NoteBuildId(elf_getdata(scn, nullptr));
    if (strcmp(name, ".text") == 0 && content) identity->has_code = true;
    if ((strcmp(name, ".debug_info") == 0 || strcmp(name, ".symtab") == 0) && content) identity->has_debug = true;
  }
  if (elf != nullptr) elf_end(elf);
  close(fd);
  if (!is_elf) {
    *error = "not an ELF file (a debug file or an unstripped binary is expected)";
    return false;
  }
  // A missing note leaves the id empty, and a note over 64 bytes gives over 128 digits; both fail
  // here.
  if (!IsBuildId(identity->build_id)) {
    *error = "the file has no GNU build id (link with -Wl,--build-id so crashes can be matched to it)";
    return false;
  }
  return true;
}

}  // namespace wreckyard
