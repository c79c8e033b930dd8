/*
 * Reads a mapped 64-bit ELF image only through kernel-checked copies, never by dereferencing it.
 * It reads the header, then up to 64 program headers, then the load bias from the first PT_LOAD
 * segment. Each PT_NOTE segment (its first 4096 bytes) is then scanned for a GNU build-id note.
 * The static buffers keep it off the stack and heap, so calls must not overlap.
 */
#include "elf_build_id.h"

#include "raw_io.h"

#include <elf.h>

namespace {

bool FindBuildIdNote(const uint8_t* notes, size_t size, uint8_t* id, size_t& length) {
  size_t pos = 0;
  while (pos + sizeof(Elf64_Nhdr) <= size) {
    Elf64_Nhdr header;
    for (size_t i = 0; i < sizeof header; ++i) reinterpret_cast<uint8_t*>(&header)[i] = notes[pos + i];
    size_t nameStart = pos + sizeof header;
    // Name and descriptor are each padded to a multiple of 4 bytes: n_namesz 4 stays 4, n_descsz
    // 20 stays 20, n_descsz 5 becomes 8.
    size_t nameSize = (header.n_namesz + 3u) & ~size_t{3};
    size_t descStart = nameStart + nameSize;
    size_t descSize = (header.n_descsz + 3u) & ~size_t{3};
    // Each size is bounded by size on its own before the sum is checked, so a huge field in a
    // corrupt note is rejected instead of wrapping the addition.
    if (header.n_namesz > size || header.n_descsz > size || descStart + header.n_descsz > size) return false;
    if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 && notes[nameStart] == 'G' &&
        notes[nameStart + 1] == 'N' && notes[nameStart + 2] == 'U' && header.n_descsz > 0 &&
        header.n_descsz <= kMaxBuildIdLength) {
      for (size_t i = 0; i < header.n_descsz; ++i) id[i] = notes[descStart + i];
      length = header.n_descsz;
      return true;
    }
    pos = descStart + descSize;
  }
  return false;
}

}  // namespace

bool ReadMappedBuildId(uint64_t base, uint8_t* id, size_t& length) {
  Elf64_Ehdr ehdr;
  if (!RawCopyMemory(&ehdr, base, sizeof ehdr)) return false;
  if (ehdr.e_ident[EI_MAG0] != ELFMAG0 || ehdr.e_ident[EI_MAG1] != ELFMAG1 || ehdr.e_ident[EI_MAG2] != ELFMAG2 ||
      ehdr.e_ident[EI_MAG3] != ELFMAG3 || ehdr.e_ident[EI_CLASS] != ELFCLASS64)
    return false;
  if (ehdr.e_phentsize != sizeof(Elf64_Phdr) || ehdr.e_phnum == 0 || ehdr.e_phnum > 64) return false;

  static Elf64_Phdr phdrs[64];
  if (!RawCopyMemory(phdrs, base + ehdr.e_phoff, ehdr.e_phnum * sizeof(Elf64_Phdr))) return false;

  // The load bias: where the first loadable segment's page went.
  uint64_t firstLoad = 0;
  bool haveLoad = false;
  for (unsigned i = 0; i < ehdr.e_phnum; ++i) {
    if (phdrs[i].p_type == PT_LOAD) {
      firstLoad = phdrs[i].p_vaddr & ~uint64_t{0xfff};
      haveLoad = true;
      break;
    }
  }
  if (!haveLoad) return false;
  // With a first PT_LOAD at p_vaddr 0x1234 and base 0x7f0000000000, firstLoad is 0x1000 and the
  // bias is 0x7efffffff000, which is then added to each note's p_vaddr.
  uint64_t bias = base - firstLoad;

  static uint8_t notes[4096];
  for (unsigned i = 0; i < ehdr.e_phnum; ++i) {
    if (phdrs[i].p_type != PT_NOTE) continue;
    size_t size = phdrs[i].p_filesz < sizeof notes ? phdrs[i].p_filesz : sizeof notes;
    if (!RawCopyMemory(notes, bias + phdrs[i].p_vaddr, size)) continue;
    if (FindBuildIdNote(notes, size, id, length)) return true;
  }
  return false;
}
