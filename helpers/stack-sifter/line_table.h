// file:line for addresses of one ELF file, read from its own .debug_line
// only. Going through libdw would first decompress every debug section of
// the file (a distribution's C library debug file: ~45 ms per walk); this
// decompresses .debug_line alone and runs just the sequence that holds the
// address. False where the table is absent or in a shape not read here
// (the caller then asks libdw).
#pragma once
#include <libelf.h>

#include <cstdint>
#include <string>
#include <vector>

class LineTable {
 public:
  explicit LineTable(Elf* elf);  // read once here; elf stays the caller's
  // The sections' bytes as they are (uncompressed).
  LineTable(std::vector<uint8_t> lines, std::vector<uint8_t> lineStr, std::vector<uint8_t> str);
  // Whether this file's tables are all read here (else ask libdw).
  bool usable() const { return usable_; }
  bool Find(uint64_t address, std::string& file, int& line) const;

 private:
  struct Sequence {
    uint64_t start, end;
    size_t header, program;  // offsets into lines_
  };
  bool Index();
  bool Run(const Sequence& s, uint64_t address, std::string& file, int& line) const;

  std::vector<uint8_t> lines_, lineStr_, str_;
  std::vector<Sequence> sequences_;  // sorted by start
  bool usable_ = false;
};
