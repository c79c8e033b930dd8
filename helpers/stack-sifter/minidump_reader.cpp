/*
 * Parses an amd64 minidump from a DumpSource into a Minidump. It collects threads with register
 * contexts and stack locations, modules with paths and code ids, captured memory blocks, the
 * exception record, system info, and executable ranges from a Linux maps stream. ParseMinidump
 * checks the header, reads the stream directory and hands the first stream of each known type to
 * its parser. Each distinct problem goes through AddProblem, whose first word becomes dump.status.
 * Counts and sizes from the file are capped or bounds-checked before use. Range lists are sorted
 * by start so they can be binary-searched, as ReadDumpMemory does for memory.
 */
#include "minidump_reader.h"

#include <algorithm>

namespace {

constexpr uint32_t kSignature = 0x504d444d;  // "MDMP"
constexpr uint32_t kVersion = 0xa793;
constexpr uint32_t kThreadListStream = 3;
constexpr uint32_t kModuleListStream = 4;
constexpr uint32_t kMemoryListStream = 5;
constexpr uint32_t kExceptionStream = 6;
constexpr uint32_t kSystemInfoStream = 7;
constexpr uint32_t kLinuxMapsStream = 0x47670009;
constexpr uint32_t kCodeViewElf = 0x4270454c;   // "BpEL"
constexpr uint32_t kCodeViewPdb70 = 0x53445352; // "RSDS"
constexpr uint32_t kContextAmd64 = 0x00100000;
constexpr uint64_t kContextAmd64Size = 1232;
constexpr uint64_t kThreadSize = 48;
constexpr uint64_t kModuleSize = 108;
constexpr uint64_t kMemoryDescriptorSize = 16;
constexpr uint64_t kExceptionSize = 168;
// Far above any real process, low enough that hostile counts cost little.
constexpr uint32_t kMaxThreads = 4096;
constexpr uint32_t kMaxModules = 4096;
constexpr uint32_t kMaxMemoryBlocks = 65536;
constexpr size_t kMaxMapsLines = 65536;
constexpr uint32_t kMaxNameBytes = 8192;
constexpr size_t kMaxCodeIdBytes = 64;
// The most read of any one stream: a list at its entry limit fits, and a
// maps stream of 65536 lines does too.
constexpr uint64_t kMaxStreamBytes = 8u << 20;

// In the file this is a size followed by an RVA, 8 bytes in all. Directory entries and list
// entries embed it.
struct Location {
  uint32_t size = 0;
  uint32_t rva = 0;
};

bool ReadLocation(const ByteView& file, uint64_t offset, Location& out) {
  return ReadU32(file, offset, out.size) && ReadU32(file, offset + 4, out.rva);
}

bool Fits(const Location& where, const DumpSource& file) {
  // The subtraction runs only once rva is known to be within the file, so it cannot wrap. For
  // example, rva 10 and size 5 in a 12-byte file fail, because 5 > 2.
  return where.rva <= file.size && where.size <= file.size - where.rva;
}

// Where a list stream's entries start: some writers put four bytes of
// padding after the count so that 64-bit members are aligned.
bool ListEntries(const ByteView& stream, uint64_t entrySize, uint32_t limit, uint64_t& first, uint32_t& count,
                 bool& complete) {
  if (!ReadU32(stream, 0, count)) return false;
  first = 4;
  // Padding is assumed only when the size matches it exactly. For example, two 48-byte threads
  // give first 8 in a 104-byte stream, but first 4 in a 100-byte stream.
  if (count > 0 && stream.size == 8 + uint64_t{count} * entrySize) first = 8;
  uint64_t room = stream.size > first ? (stream.size - first) / entrySize : 0;
  // complete is false when the count was cut to what the stream holds or to the limit. Callers
  // report that, yet still read the entries that remain.
  complete = count <= room && count <= limit;
  if (count > room) count = static_cast<uint32_t>(room);
  if (count > limit) count = limit;
  return true;
}

std::string Hex(const uint8_t* bytes, size_t n) {
  // Two lowercase digits per byte, high nibble first, so 0xA5 becomes "a5".
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  // cp is at most 0x10FFFF here: either a single UTF-16 unit or a joined surrogate pair from
  // ReadString.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A length-prefixed UTF-16LE string; unpaired surrogates become U+FFFD.
bool ReadString(const DumpSource& file, uint32_t rva, std::string& out) {
  std::vector<uint8_t> head, storage;
  uint32_t bytes;
  // The byte count must be even and at most kMaxNameBytes before the text is read, and the text
  // must lie wholly in the file.
  if (!ReadRange(file, rva, 4, head) || !ReadU32(ByteView{head.data(), 4}, 0, bytes) || bytes % 2 != 0 ||
      bytes > kMaxNameBytes || !ReadRange(file, uint64_t{rva} + 4, bytes, storage))
    return false;
  ByteView text{storage.data(), storage.size()};
  out.clear();
  for (size_t i = 0; i + 1 < text.size; i += 2) {
    uint32_t unit = text.data[i] | text.data[i + 1] << 8;
    // A high surrogate followed by a low one forms one code point. For example, D83D DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < text.size) {
      uint32_t low = text.data[i + 2] | text.data[i + 3] << 8;
      if (low >= 0xDC00 && low < 0xE000) {
        AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    AppendUtf8(out, unit >= 0xD800 && unit < 0xE000 ? 0xFFFD : unit);
  }
  return true;
}

bool ReadContext(const DumpSource& file, const Location& where, CpuContext& out) {
  std::vector<uint8_t> storage;
  // The record must be at least kContextAmd64Size bytes and lie in the file. Only that many bytes
  // are read, however large the stated size is.
  if (where.size < kContextAmd64Size || !Fits(where, file) || !ReadRange(file, where.rva, kContextAmd64Size, storage))
    return false;
  ByteView context{storage.data(), storage.size()};
  uint32_t flags = 0;
  // The flags at 0x30 must carry the amd64 bit, or the record is not used at all.
  if (!ReadU32(context, 0x30, flags) || (flags & kContextAmd64) == 0) return false;
  // rax rcx rdx rbx rsp rbp rsi rdi r8..r15 from 0x78, into DWARF order.
  static const int kDwarfOfSlot[16] = {0, 2, 1, 3, 7, 6, 4, 5, 8, 9, 10, 11, 12, 13, 14, 15};
  // gpr is indexed by DWARF register number, so the unwinder can address registers the way
  // call-frame information does.
  for (int slot = 0; slot < 16; ++slot) ReadU64(context, 0x78 + 8 * slot, out.gpr[kDwarfOfSlot[slot]]);
  out.rsp = out.gpr[kRegRsp];
  out.rbp = out.gpr[kRegRbp];
  // The result depends only on reading rip at 0xF8. The register reads above go unchecked, because
  // the 0x78..0xF7 range lies inside the size already required.
  return ReadU64(context, 0xF8, out.rip);
}

void ParseThreads(const DumpSource& file, const ByteView& stream, Minidump& dump) {
  uint64_t first = 0;
  uint32_t count = 0;
  bool complete = false;
  if (!ListEntries(stream, kThreadSize, kMaxThreads, first, count, complete)) {
    AddProblem(dump, "ERROR_BAD_THREAD_LIST");
    return;
  }
  if (!complete) AddProblem(dump, "ERROR_BAD_THREAD_LIST");
  bool badContext = false, badStack = false;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t at = first + i * kThreadSize;
    DumpThread thread;
    uint64_t stackStart = 0;
    Location stack, context;
    // Thread entry layout as read here: id at 0, stack start address at 24, stack location at 32,
    // context location at 40.
    ReadU32(stream, at, thread.id);
    ReadU64(stream, at + 24, stackStart);
    ReadLocation(stream, at + 32, stack);
    ReadLocation(stream, at + 40, context);
    thread.hasContext = ReadContext(file, context, thread.context);
    badContext = badContext || !thread.hasContext;
    thread.stack.start = stackStart;
    // The stack location is kept only if its bytes lie in the file and its address range does not
    // wrap. An empty location that fails this is not counted as bad.
    if (Fits(stack, file) && stackStart + stack.size >= stackStart) {
      thread.stack.rva = stack.rva;
      thread.stack.size = stack.size;
    } else {
      badStack = badStack || stack.size != 0;
    }
    dump.threads.push_back(thread);
  }
  if (badContext) AddProblem(dump, "ERROR_BAD_CONTEXT");
  if (badStack) AddProblem(dump, "ERROR_BAD_STACK");
}

void ParseModules(const DumpSource& file, const ByteView& stream, Minidump& dump) {
  uint64_t first = 0;
  uint32_t count = 0;
  bool complete = false;
  if (!ListEntries(stream, kModuleSize, kMaxModules, first, count, complete)) {
    AddProblem(dump, "ERROR_BAD_MODULE_LIST");
    return;
  }
  bool problem = !complete;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t at = first + i * kModuleSize;
    DumpModule module;
    uint32_t size = 0, nameRva = 0;
    Location cv;
    ReadU64(stream, at, module.base);
    ReadU32(stream, at + 8, size);
    ReadU32(stream, at + 20, nameRva);
    ReadLocation(stream, at + 76, cv);
    module.size = size;
    // A module whose range wraps past 2^64 is dropped entirely, not kept with a bad size.
    if (module.base + module.size < module.base) {
      problem = true;
      continue;
    }
    if (!ReadString(file, nameRva, module.path)) problem = true;
    std::vector<uint8_t> storage;
    // At most 4 + kMaxCodeIdBytes bytes of the CodeView record are read. When the record lies
    // outside the file, the length is 0 and storage stays empty.
    ReadRange(file, cv.rva, Fits(cv, file) ? std::min<uint64_t>(cv.size, 4 + kMaxCodeIdBytes) : 0, storage);
    ByteView record{storage.data(), storage.size()};
    uint32_t signature = 0;
    if (ReadU32(record, 0, signature)) {
      if (signature == kCodeViewElf) {
        // The code id is the hex of up to 64 bytes following the signature; it is empty if only
        // the signature is present.
        module.codeId = Hex(record.data + 4, std::min(record.size - 4, kMaxCodeIdBytes));
      } else if (signature == kCodeViewPdb70 && record.size >= 24) {
        module.codeId = Hex(record.data + 4, 20);  // GUID and age
      }
    } else if (cv.size != 0) {
      problem = true;
    }
    dump.modules.push_back(module);
  }
  if (problem) AddProblem(dump, "ERROR_BAD_MODULE_LIST");
  // Each range keeps its module's index, so after sorting by start a range still leads back to its
  // entry in dump.modules.
  for (size_t i = 0; i < dump.modules.size(); ++i)
    dump.moduleRanges.push_back({dump.modules[i].base, dump.modules[i].base + dump.modules[i].size, i});
  std::sort(dump.moduleRanges.begin(), dump.moduleRanges.end(),
            [](const ModuleRange& a, const ModuleRange& b) { return a.start < b.start; });
}

void ParseMemoryList(const DumpSource& file, const ByteView& stream, Minidump& dump) {
  uint64_t first = 0;
  uint32_t count = 0;
  bool complete = false;
  // Even a bad or cut list still yields the blocks that fit.
  if (!ListEntries(stream, kMemoryDescriptorSize, kMaxMemoryBlocks, first, count, complete) || !complete) {
    AddProblem(dump, "ERROR_BAD_MEMORY_LIST");
  }
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t at = first + i * kMemoryDescriptorSize;
    MemoryRange block;
    Location where;
    ReadU64(stream, at, block.start);
    ReadLocation(stream, at + 8, where);
    block.rva = where.rva;
    block.size = where.size;
    // Blocks outside the file, or whose address range wraps, are dropped without a problem being
    // recorded.
    if (Fits(where, file) && block.start + where.size >= block.start) dump.memory.push_back(block);
  }
  std::sort(dump.memory.begin(), dump.memory.end(),
            [](const MemoryRange& a, const MemoryRange& b) { return a.start < b.start; });
}

void ParseException(const DumpSource& file, const ByteView& stream, Minidump& dump) {
  if (stream.size < kExceptionSize) {
    AddProblem(dump, "ERROR_BAD_EXCEPTION");
    return;
  }
  dump.hasException = true;
  ReadU32(stream, 0, dump.exceptionThreadId);
  ReadU32(stream, 8, dump.exceptionCode);
  ReadU32(stream, 12, dump.exceptionFlags);
  ReadU64(stream, 24, dump.exceptionAddress);
  Location context;
  // The context location sits at offset 160. kExceptionSize guarantees it was read from within the
  // stream.
  ReadLocation(stream, 160, context);
  dump.hasExceptionContext = ReadContext(file, context, dump.exceptionContext);
}

// Reads hex digits up to the first other character and leaves p there. ok requires 1 to 16 digits,
// so a value that would have shifted bits out is rejected.
uint64_t ParseHexField(const uint8_t*& p, const uint8_t* end, bool& ok) {
  uint64_t value = 0;
  int digits = 0;
  for (; p < end; ++p, ++digits) {
    uint8_t c = *p;
    uint64_t d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else break;
    value = value << 4 | d;
  }
  ok = digits > 0 && digits <= 16;
  return value;
}

// Lines "start-end perms ..." of /proc/<pid>/maps; only executable ones kept.
void ParseLinuxMaps(const ByteView& stream, Minidump& dump) {
  const uint8_t* p = stream.data;
  const uint8_t* end = stream.data + stream.size;
  size_t lines = 0;
  // Reading stops after kMaxMapsLines lines, and the rest of the stream is ignored.
  while (p < end && lines++ < kMaxMapsLines) {
    const uint8_t* lineEnd = p;
    while (lineEnd < end && *lineEnd != '\n') ++lineEnd;
    bool okStart, okEnd = false;
    uint64_t start = ParseHexField(p, lineEnd, okStart);
    uint64_t stop = 0;
    if (okStart && p < lineEnd && *p == '-') {
      ++p;
      stop = ParseHexField(p, lineEnd, okEnd);
    }
    // p now sits just after the end address, at the space before the permissions. For example, in
    // "00400000-00452000 r-xp", p[3] is 'x'. Empty or inverted ranges are skipped.
    if (okEnd && stop > start && lineEnd - p >= 5 && p[0] == ' ' && p[3] == 'x') dump.executable.push_back({start, stop});
    // This steps past the newline. On the last line without one, p moves one past end, and the
    // loop's p < end test stops.
    p = lineEnd + 1;
  }
  std::sort(dump.executable.begin(), dump.executable.end(),
            [](const AddressRange& a, const AddressRange& b) { return a.start < b.start; });
}

}  // namespace

void AddProblem(Minidump& dump, const std::string& word) {
  // Each word is recorded once. The first problem also becomes dump.status, so the status names
  // the earliest failure.
  if (std::find(dump.problems.begin(), dump.problems.end(), word) != dump.problems.end()) return;
  if (dump.problems.empty()) dump.status = word;
  dump.problems.push_back(word);
}

void ParseMinidump(const DumpSource& source, Minidump& dump) {
  // The source is stored in dump first, so that later reads such as ReadDumpMemory go through
  // dump.source.
  dump.source = source;
  const DumpSource& file = dump.source;
  if (file.size == 0) {
    AddProblem(dump, "ERROR_EMPTY_FILE");
    return;
  }
  // The header alone tells a minidump from anything else.
  std::vector<uint8_t> headerBytes;
  // Up to the first 32 bytes are read. A shorter file is then reported by which field cannot be
  // read.
  ReadRange(file, 0, std::min<uint64_t>(file.size, 32), headerBytes);
  ByteView header{headerBytes.data(), headerBytes.size()};
  uint32_t signature = 0, version = 0, streamCount = 0, directoryRva = 0;
  if (header.size == 0) {
    AddProblem(dump, "ERROR_CANNOT_READ_DUMP");
    return;
  }
  if (!ReadU32(header, 0, signature) || signature != kSignature) {
    AddProblem(dump, "ERROR_NOT_MINIDUMP");
    return;
  }
  if (!ReadU32(header, 4, version) || !ReadU32(header, 8, streamCount) || !ReadU32(header, 12, directoryRva) ||
      header.size < 32) {
    AddProblem(dump, "ERROR_TRUNCATED_HEADER");
    return;
  }
  // Only the low 16 bits are compared; the high half is not checked.
  if ((version & 0xffff) != kVersion) {
    AddProblem(dump, "ERROR_BAD_VERSION");
    return;
  }
  // The directory must fit as a whole; a count in the billions cannot.
  std::vector<uint8_t> directoryBytes;
  // Each directory entry is 12 bytes, a type then a Location. The count is widened to 64 bits, so
  // the product cannot wrap.
  if (!ReadRange(file, directoryRva, uint64_t{streamCount} * 12, directoryBytes)) {
    AddProblem(dump, "ERROR_BAD_DIRECTORY");
    return;
  }
  ByteView directory{directoryBytes.data(), directoryBytes.size()};

  // The first stream of each type wins; later copies (or a directory that
  // names the same bytes again and again) are ignored.
  bool seenThreads = false, seenModules = false, seenMemory = false, seenException = false, seenSystem = false,
       seenMaps = false;
  std::vector<uint8_t> streamBytes;
  for (uint32_t i = 0; i < streamCount; ++i) {
    uint64_t at = uint64_t{i} * 12;
    uint32_t type = 0;
    Location where;
    ReadU32(directory, at, type);
    ReadLocation(directory, at + 4, where);
    // Type 0 entries are passed over before the bounds check, so they never raise a problem.
    if (type == 0) continue;
    if (!Fits(where, file)) {
      AddProblem(dump, "ERROR_STREAM_OUT_OF_BOUNDS");
      continue;
    }
    bool* seen = nullptr;
    switch (type) {
      case kThreadListStream: seen = &seenThreads; break;
      case kModuleListStream: seen = &seenModules; break;
      case kMemoryListStream: seen = &seenMemory; break;
      case kExceptionStream: seen = &seenException; break;
      case kSystemInfoStream: seen = &seenSystem; break;
      case kLinuxMapsStream: seen = &seenMaps; break;
      default: continue;
    }
    if (*seen) continue;
    *seen = true;
    // An oversized stream is read up to the limit; its lists then end early.
    if (!ReadRange(file, where.rva, std::min<uint64_t>(where.size, kMaxStreamBytes), streamBytes)) {
      AddProblem(dump, "ERROR_CANNOT_READ_DUMP");
      continue;
    }
    ByteView stream{streamBytes.data(), streamBytes.size()};
    switch (type) {
      case kThreadListStream: ParseThreads(file, stream, dump); break;
      case kModuleListStream: ParseModules(file, stream, dump); break;
      case kMemoryListStream: ParseMemoryList(file, stream, dump); break;
      case kExceptionStream: ParseException(file, stream, dump); break;
      case kSystemInfoStream:
        // As read here, the architecture is at offset 0 and the platform id at 20. hasSystemInfo
        // is set only when both reads succeed.
        if (ReadU16(stream, 0, dump.cpuArchitecture) && ReadU32(stream, 20, dump.platformId)) dump.hasSystemInfo = true;
        break;
      case kLinuxMapsStream: ParseLinuxMaps(stream, dump); break;
    }
  }
  if (!seenThreads) AddProblem(dump, "ERROR_NO_THREAD_LIST");
  // Without a system info stream, the CPU is not checked.
  if (dump.hasSystemInfo && dump.cpuArchitecture != kCpuAmd64) AddProblem(dump, "ERROR_UNSUPPORTED_CPU");
  if (!dump.hasException) AddProblem(dump, "ERROR_NO_EXCEPTION");
  else if (CrashingThreadIndex(dump) < 0) AddProblem(dump, "ERROR_NO_CRASHING_THREAD");
}

// Wraps an in-memory buffer as a source. The bytes must outlive the dump, since dump.source reads
// them later.
void ParseMinidump(const ByteView& file, Minidump& dump) { ParseMinidump(MemorySource(file.data, file.size), dump); }

int CrashingThreadIndex(const Minidump& dump) {
  if (!dump.hasException) return -1;
  for (size_t i = 0; i < dump.threads.size(); ++i)
    if (dump.threads[i].id == dump.exceptionThreadId) return static_cast<int>(i);
  return -1;
}

bool ReadDumpMemory(const Minidump& dump, uint64_t address, uint8_t* out, size_t n) {
  // after is the first block starting above address, and the one before it is the candidate. For
  // example, a block at 0x1000 of size 0x100 serves 0x10f0 for 16 bytes but not for 32. Reads
  // never span two blocks.
  auto after = std::upper_bound(dump.memory.begin(), dump.memory.end(), address,
                                [](uint64_t a, const MemoryRange& r) { return a < r.start; });
  if (after == dump.memory.begin()) return false;
  --after;
  uint64_t offset = address - after->start;
  if (offset > after->size || n > after->size - offset) return false;
  // Fails when the source has no read function.
  return dump.source.read && dump.source.read(after->rva + offset, out, n);
}
