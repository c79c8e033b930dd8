/*
 * Maps addresses to file and line by reading DWARF version 5 .debug_line data directly. Index runs
 * every unit's line program once and keeps only the address range and offsets of each sequence,
 * sorted by start. Find binary-searches those ranges, and Run replays just the one sequence that
 * covers the address. FileName then decodes that unit's directory and file tables only when a
 * lookup needs them. All reading goes through Cursor, which reports overruns through its failed
 * flag rather than stepping outside the bytes.
 */
#include "line_table.h"

#include <gelf.h>

#include <algorithm>
#include <cstring>

namespace {

// Bounds-checked reader over a section; any overrun sets failed.
struct Cursor {
  const std::vector<uint8_t>* bytes;
  size_t at, end;
  bool failed = false;
  uint64_t Fixed(unsigned n) {
    // end - min(at, end) is the number of bytes left, zero once at has passed end, so the test
    // cannot wrap. Values are read little-endian: the bytes 34 12 give 0x1234.
    if (n > end - std::min(at, end)) { failed = true; at = end; return 0; }
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v |= static_cast<uint64_t>((*bytes)[at + i]) << (8 * i);
    at += n;
    return v;
  }
  void Skip(size_t n) {
    if (n > end - std::min(at, end)) { failed = true; at = end; return; }
    at += n;
  }
  uint64_t Uleb() {
    uint64_t v = 0;
    // Bits beyond the 64th are dropped rather than shifted, so an over-long number is still
    // consumed up to its last byte, the one with the top bit clear.
    for (unsigned shift = 0;; shift += 7) {
      if (at >= end) { failed = true; return 0; }
      uint8_t b = (*bytes)[at++];
      if (shift < 64) v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
  }
  // Two's complement in an unsigned word: hostile values wrap, never overflow.
  uint64_t Sleb() {
    uint64_t v = 0;
    unsigned shift = 0;
    for (;; shift += 7) {
      if (at >= end) { failed = true; return 0; }
      uint8_t b = (*bytes)[at++];
      if (shift < 64) v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) {
        // This sign-extends from the last group's bit 6. For example, the single byte 0x7f gives
        // 0x7f, then bits 7 and up are filled, giving all ones, that is -1.
        if (shift + 7 < 64 && (b & 0x40)) v |= ~uint64_t{0} << (shift + 7);
        return v;
      }
    }
  }
  // Returns the text before the next zero byte and steps past that zero. With no zero byte before
  // end, it fails and returns empty.
  std::string CString() {
    size_t start = at;
    while (at < end && (*bytes)[at] != 0) ++at;
    if (at >= end) { failed = true; return ""; }
    return std::string(reinterpret_cast<const char*>(bytes->data() + start), at++ - start);
  }
};

std::string StringAt(const std::vector<uint8_t>& section, uint64_t offset, bool& failed) {
  // memchr is bounded by the section's end, so a string with no terminator, or an offset past the
  // end, sets failed instead of reading further. An empty section always fails here.
  const void* nul = offset < section.size() ? memchr(section.data() + offset, 0, section.size() - offset) : nullptr;
  if (nul == nullptr) { failed = true; return ""; }
  return std::string(reinterpret_cast<const char*>(section.data() + offset));
}

// Copies the named section's bytes, decompressing them first when the section has the compressed
// flag. SHT_NOBITS sections have no file bytes and are passed over. Returns false when the section
// is missing or its data cannot be had.
bool SectionBytes(Elf* elf, const char* wanted, std::vector<uint8_t>& out) {
  size_t names = 0;
  if (elf_getshdrstrndx(elf, &names) != 0) return false;
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr || shdr.sh_type == SHT_NOBITS) continue;
    const char* name = elf_strptr(elf, names, shdr.sh_name);
    if (name == nullptr || strcmp(name, wanted) != 0) continue;
    if ((shdr.sh_flags & SHF_COMPRESSED) != 0 && elf_compress(scn, 0, 0) < 0) return false;
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (data == nullptr || data->d_buf == nullptr) return false;
    const auto* p = static_cast<const uint8_t*>(data->d_buf);
    out.assign(p, p + data->d_size);
    return true;
  }
  return false;
}

// What a line program's header says, as far as running it needs.
struct Header {
  // The value becomes 8 once ReadHeader sees the 0xffffffff unit-length escape. It sets the width
  // of the header length and of the string offsets.
  unsigned offsetSize = 4;
  uint16_t version = 0;
  uint8_t minInst = 1, defaultIsStmt = 1, lineRange = 1, opcodeBase = 1;
  int8_t lineBase = 0;
  size_t opcodeLengths = 0;  // offset of standard_opcode_lengths
  // tables is where the directory and file tables begin, program is the first opcode, and end is
  // one past the unit. All three are offsets into the whole section.
  size_t tables = 0, program = 0, end = 0;
};

bool ReadHeader(const std::vector<uint8_t>& lines, size_t at, Header& h) {
  Cursor c{&lines, at, lines.size()};
  uint64_t length = c.Fixed(4);
  if (length == 0xffffffff) { h.offsetSize = 8; length = c.Fixed(8); }
  // The unit length must fit in the remaining bytes. Shrinking c.end to the unit then keeps every
  // later read out of the next unit.
  if (c.failed || length > lines.size() - c.at) return false;
  h.end = c.at + length;
  c.end = h.end;
  h.version = static_cast<uint16_t>(c.Fixed(2));
  // Version 4 and older name directory 0 by the unit's comp_dir, which only
  // .debug_info knows: left to libdw.
  if (h.version != 5) return false;
  // Only 8-byte addresses are read, which matches the length-9 check on the set-address extended
  // opcode. The byte after the address size is read and ignored.
  if (c.Fixed(1) != 8) return false;  // address size
  c.Fixed(1);
  uint64_t headerLength = c.Fixed(h.offsetSize);
  if (c.failed || headerLength > h.end - c.at) return false;
  h.program = c.at + headerLength;
  h.minInst = static_cast<uint8_t>(c.Fixed(1));
  if (c.Fixed(1) != 1) return false;  // VLIW op_index not supported
  h.defaultIsStmt = static_cast<uint8_t>(c.Fixed(1));
  h.lineBase = static_cast<int8_t>(c.Fixed(1));
  h.lineRange = static_cast<uint8_t>(c.Fixed(1));
  h.opcodeBase = static_cast<uint8_t>(c.Fixed(1));
  // lineRange is a divisor below and opcodeBase - 1 is a count, so a zero in either is refused.
  if (c.failed || h.lineRange == 0 || h.opcodeBase == 0) return false;
  h.opcodeLengths = c.at;
  // The standard opcode lengths are only located here, one byte for each of opcodes 1 through
  // opcodeBase-1. If tables ended up past program, those lengths would overrun the header.
  c.Skip(h.opcodeBase - 1);
  h.tables = c.at;
  return !c.failed && h.tables <= h.program;
}

}  // namespace

LineTable::LineTable(Elf* elf) {
  // usable_ stays false when .debug_line is missing or elf is null. The two string sections are
  // optional; a form that points into an absent one fails only at lookup time.
  if (elf == nullptr || !SectionBytes(elf, ".debug_line", lines_)) return;
  SectionBytes(elf, ".debug_line_str", lineStr_);
  SectionBytes(elf, ".debug_str", str_);
  usable_ = Index();
}

LineTable::LineTable(std::vector<uint8_t> lines, std::vector<uint8_t> lineStr, std::vector<uint8_t> str)
    : lines_(std::move(lines)), lineStr_(std::move(lineStr)), str_(std::move(str)) {
  usable_ = Index();
}

// One pass over every program, keeping only where each sequence starts and
// ends: a lookup then runs one sequence.
bool LineTable::Index() {
  // Units follow one another, and each header gives where the next starts (h.end). One unit that
  // is not version 5, or that cannot be parsed, makes the whole table unusable.
  for (size_t at = 0; at < lines_.size();) {
    Header h;
    if (!ReadHeader(lines_, at, h)) return false;
    Cursor c{&lines_, h.program, h.end};
    uint64_t address = 0;
    bool started = false;
    // This marks where the current sequence's opcodes begin: the program start first, then just
    // past each end-of-sequence.
    size_t sequenceStart = c.at;
    uint64_t first = 0;
    while (c.at < c.end && !c.failed) {
      uint8_t op = static_cast<uint8_t>(c.Fixed(1));
      bool row = false;
      if (op >= h.opcodeBase) {
        // Only the address matters here, because Index records ranges, not lines. For example,
        // with opcodeBase 13, lineRange 14 and minInst 1, opcode 50 gives (50-13)/14 = 2, so the
        // address advances by 2.
        address += h.minInst * ((op - h.opcodeBase) / h.lineRange);
        row = true;
      } else if (op == 0) {
        uint64_t length = c.Uleb();
        if (c.failed || length == 0 || length > c.end - c.at) return false;
        size_t next = c.at + length;
        uint8_t sub = static_cast<uint8_t>(c.Fixed(1));
        if (sub == 1) {
          // A sequence is recorded only if it emitted a row. Its start is the first row's address,
          // its end is the address at end-of-sequence, and it keeps this unit's header offset plus
          // its own program offset.
          if (started) sequences_.push_back({first, address, at, sequenceStart});
          started = false;
          address = 0;
          sequenceStart = next;
        } else if (sub == 2) {
          // A length of 9 is the sub-opcode byte plus an 8-byte address; any other length is
          // refused.
          if (length != 9) return false;
          address = c.Fixed(8);
        }
        // Jumping to next also skips unknown extended opcodes by their stated length.
        c.at = next;
      } else if (op == 1) {
        row = true;
      } else if (op == 2) {
        address += h.minInst * c.Uleb();
      } else if (op == 8) {
        // Advances the address as special opcode 255 would, without emitting a row. Opcode 9 below
        // adds a 2-byte operand that minInst does not scale.
        address += h.minInst * ((255 - h.opcodeBase) / h.lineRange);
      } else if (op == 9) {
        address += c.Fixed(2);
      } else {
        // Other standard opcodes are skipped using the header's argument count. Opcode 3's first
        // argument is signed, so it is read as SLEB.
        unsigned args = lines_[h.opcodeLengths + op - 1];
        if (op == 3 && args > 0) c.Sleb(), --args;
        for (; args > 0 && !c.failed; --args) c.Uleb();
      }
      if (row && !started) {
        started = true;
        first = address;
      }
    }
    if (c.failed) return false;
    at = h.end;
  }
  // Sorting by start is what lets Find use upper_bound.
  std::sort(sequences_.begin(), sequences_.end(),
            [](const Sequence& a, const Sequence& b) { return a.start < b.start; });
  return true;
}

bool LineTable::Find(uint64_t address, std::string& file, int& line) const {
  // past is the first sequence starting above the address. For example, with starts 0x1000 and
  // 0x2000, address 0x1800 walks back to the 0x1000 sequence and is accepted only if it lies below
  // that sequence's end.
  auto past = std::upper_bound(sequences_.begin(), sequences_.end(), address,
                               [](uint64_t a, const Sequence& s) { return a < s.start; });
  // Sequences may nest in odd tables: the latest start that still covers it.
  for (auto it = past; it != sequences_.begin();) {
    --it;
    if (address < it->end) return Run(*it, address, file, line);
  }
  return false;
}

// The file table of a version 5 header, read only when a lookup lands there.
static bool FileName(const std::vector<uint8_t>& lines, const std::vector<uint8_t>& lineStr,
                     const std::vector<uint8_t>& str, size_t tables, size_t end, unsigned offsetSize,
                     uint64_t wanted, std::string& name) {
  // Both tables share one layout: a list of (content type, form) pairs, a count, then the entries.
  // Table 0 holds directories and table 1 holds files.
  Cursor c{&lines, tables, end};
  bool failed = false;
  std::vector<std::string> dirs;
  for (int table = 0; table < 2; ++table) {
    uint8_t formats = static_cast<uint8_t>(c.Fixed(1));
    std::vector<std::pair<uint64_t, uint64_t>> format;
    for (uint8_t i = 0; i < formats; ++i) {
      uint64_t type = c.Uleb();
      format.emplace_back(type, c.Uleb());
    }
    uint64_t count = c.Uleb();
    // With no formats, entries would take no bytes, so a huge count could loop without ever
    // reaching the end. Such a table is refused.
    if (c.failed || (format.empty() && count > 0)) return false;  // entries must use up bytes
    for (uint64_t e = 0; e < count; ++e) {
      std::string path;
      uint64_t dir = 0;
      for (const auto& [type, form] : format) {
        std::string text;
        uint64_t value = 0;
        switch (form) {
          case 0x08: text = c.CString(); break;                                        // string
          // StringAt reports through its own failed flag, which is checked together with the
          // cursor's flag just below.
          case 0x1f: text = StringAt(lineStr, c.Fixed(offsetSize), failed); break;    // line_strp
          case 0x0e: text = StringAt(str, c.Fixed(offsetSize), failed); break;        // strp
          // The next four forms read fixed 1-, 2-, 4- and 8-byte values, and the one after them
          // reads a ULEB. Only the directory index uses such values.
          case 0x0b: value = c.Fixed(1); break;
          case 0x05: value = c.Fixed(2); break;
          case 0x06: value = c.Fixed(4); break;
          case 0x07: value = c.Fixed(8); break;
          case 0x0f: value = c.Uleb(); break;
          case 0x1e: c.Skip(16); break;                                                // data16 (MD5)
          // This form is skipped by a ULEB byte count that precedes it.
          case 0x09: c.Skip(c.Uleb()); break;
          default: return false;
        }
        if (c.failed || failed) return false;
        if (type == 1) path = text;   // DW_LNCT_path
        if (type == 2) dir = value;   // DW_LNCT_directory_index
      }
      if (table == 0) {
        dirs.push_back(path);
      } else if (e == wanted) {
        // Empty or absolute paths, and directory indexes outside the table, are used as they
        // stand. For example, directory 1 "src" with path "a.c" gives "src/a.c".
        if (path.empty() || path[0] == '/' || dir >= dirs.size()) {
          name = path;
        } else {
          name = dirs[dir] + "/" + path;
        }
        return true;
      }
    }
  }
  // Reached when wanted is at or beyond the file count, or when there are no file entries.
  return false;
}

// Replays one sequence from its recorded program offset and keeps the file and line of the last
// row whose address is at or below target. The header is read again because a Sequence stores only
// offsets.
bool LineTable::Run(const Sequence& s, uint64_t target, std::string& file, int& line) const {
  Header h;
  if (!ReadHeader(lines_, s.header, h)) return false;
  Cursor c{&lines_, s.program, h.end};
  uint64_t address = 0, fileIndex = 1;
  uint64_t lineNo = 1;  // wraps like the hardware; judged as signed at the end
  bool have = false;
  uint64_t bestFile = 0;
  uint64_t bestLine = 0;
  // The last row at or below the address (rows of a sequence only rise).
  auto emit = [&]() {
    // Rows within a sequence rise in address, so the first row past target ends the replay. The
    // row before it is the answer.
    if (address > target) return false;
    have = true;
    bestFile = fileIndex;
    bestLine = lineNo;
    return true;
  };
  while (c.at < c.end && !c.failed) {
    uint8_t op = static_cast<uint8_t>(c.Fixed(1));
    if (op >= h.opcodeBase) {
      uint8_t adjusted = op - h.opcodeBase;
      address += h.minInst * (adjusted / h.lineRange);
      // For example, with lineBase -5, lineRange 14 and opcodeBase 13, opcode 50 gives adjusted
      // 37. The address advances by 37/14 = 2 times minInst, and the line by -5 + 37%14 = 4.
      lineNo += static_cast<uint64_t>(static_cast<int64_t>(h.lineBase) + adjusted % h.lineRange);
      if (!emit()) break;
    } else if (op == 0) {
      uint64_t length = c.Uleb();
      if (c.failed || length == 0 || length > c.end - c.at) return false;
      size_t next = c.at + length;
      uint8_t sub = static_cast<uint8_t>(c.Fixed(1));
      // End-of-sequence ends the replay. The set-address sub-opcode is taken without rechecking
      // its length, because Index already required it to be 9.
      if (sub == 1) break;
      if (sub == 2) address = c.Fixed(8);
      c.at = next;
    } else if (op == 1) {
      if (!emit()) break;
    } else if (op == 2) {
      address += h.minInst * c.Uleb();
    } else if (op == 3) {
      lineNo += c.Sleb();
    } else if (op == 4) {
      fileIndex = c.Uleb();
    } else if (op == 8) {
      address += h.minInst * ((255 - h.opcodeBase) / h.lineRange);
    } else if (op == 9) {
      address += c.Fixed(2);
    } else {
      for (unsigned args = lines_[h.opcodeLengths + op - 1]; args > 0 && !c.failed; --args) c.Uleb();
    }
  }
  if (!have || bestLine == 0 || bestLine > INT32_MAX) return false;  // "negative" lines are huge here
  // The directory and file tables run from h.tables up to h.program.
  if (!FileName(lines_, lineStr_, str_, h.tables, h.program, h.offsetSize, bestFile, file)) return false;
  line = static_cast<int>(bestLine);
  return true;
}
