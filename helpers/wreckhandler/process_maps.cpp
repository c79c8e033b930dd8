#include "process_maps.h"

#include "raw_io.h"

#include <fcntl.h>

namespace {

// Large applications have many thousands of mappings. Beyond these limits
// anonymous mappings that hold no thread's stack are dropped first: the
// reserve is kept for mappings of files (modules) and stacks.
constexpr size_t kMapsTextCapacity = 4 * 1024 * 1024;
constexpr size_t kMaxMappings = 32768;
constexpr size_t kReservedText = 512 * 1024;
constexpr size_t kReservedMappings = 4096;
char mapsText[kMapsTextCapacity];
Mapping mappingTable[kMaxMappings];
char staging[64 * 1024];

uint64_t ParseHex(const char*& p, const char* end) {
  uint64_t value = 0;
  while (p < end) {
    char c = *p;
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else break;
    value = value * 16 + static_cast<uint64_t>(digit);
    ++p;
  }
  return value;
}

void SkipSpaces(const char*& p, const char* end) {
  while (p < end && *p == ' ') ++p;
}

void SkipField(const char*& p, const char* end) {
  while (p < end && *p != ' ') ++p;
  SkipSpaces(p, end);
}

// One line "start-end perms offset dev inode   path".
bool ParseLine(const char* p, const char* end, Mapping& m) {
  m.start = ParseHex(p, end);
  if (p >= end || *p != '-') return false;
  ++p;
  m.end = ParseHex(p, end);
  SkipSpaces(p, end);
  if (end - p < 4) return false;
  m.readable = p[0] == 'r';
  m.executable = p[2] == 'x';
  SkipField(p, end);
  m.offset = ParseHex(p, end);
  SkipSpaces(p, end);
  SkipField(p, end);  // device
  SkipField(p, end);  // inode
  m.path = p;
  m.pathLength = static_cast<size_t>(end - p);
  return m.end > m.start;
}

}  // namespace

namespace {

bool HoldsStack(const Mapping& m, const uint64_t* stackPointers, size_t count, uint64_t guardGap) {
  for (size_t i = 0; i < count; ++i) {
    uint64_t sp = stackPointers[i];
    if ((sp >= m.start && sp < m.end) || (m.start > sp && m.start - sp <= guardGap)) return true;
  }
  return false;
}

}  // namespace

bool ReadProcessMaps(int pid, int tid, const uint64_t* stackPointers, size_t stackCount, uint64_t guardGap,
                     ProcessMaps& maps) {
  // The maps of a live thread: the process's own file is empty once the
  // main thread has called pthread_exit.
  char path[96];
  TextBuffer name{path, sizeof path, 0};
  TextAppend(name, "/proc/");
  TextAppendDecimal(name, static_cast<uint64_t>(pid));
  TextAppend(name, "/task/");
  TextAppendDecimal(name, static_cast<uint64_t>(tid));
  TextAppend(name, "/maps");
  int fd = RawOpen(path, O_RDONLY, 0);
  if (fd < 0) return false;
  size_t length = 0, count = 0, dropped = 0, pending = 0;
  for (;;) {
    ssize_t n = RawRead(fd, staging + pending, sizeof staging - pending);
    if (n <= 0) break;
    pending += static_cast<size_t>(n);
    size_t lineStart = 0;
    for (size_t i = 0; i < pending; ++i) {
      if (staging[i] != '\n') continue;
      const char* line = staging + lineStart;
      size_t lineLength = i + 1 - lineStart;
      lineStart = i + 1;
      Mapping m{};
      if (!ParseLine(line, line + lineLength - 1, m)) continue;
      bool named = m.pathLength > 0;
      bool room = count < kMaxMappings && length + lineLength <= kMapsTextCapacity;
      bool plenty = count < kMaxMappings - kReservedMappings && length + lineLength <= kMapsTextCapacity - kReservedText;
      if (!room || (!named && !plenty && !HoldsStack(m, stackPointers, stackCount, guardGap))) {
        ++dropped;
        continue;
      }
      for (size_t k = 0; k < lineLength; ++k) mapsText[length + k] = line[k];
      m.path = mapsText + length + (m.path - line);
      length += lineLength;
      mappingTable[count++] = m;
    }
    // A line cut by the read goes to the front for the next one.
    for (size_t k = lineStart; k < pending; ++k) staging[k - lineStart] = staging[k];
    pending -= lineStart;
    if (pending == sizeof staging) pending = 0;  // no line is that long
  }
  RawClose(fd);
  maps.text = mapsText;
  maps.textLength = length;
  maps.mappings = mappingTable;
  maps.count = count;
  maps.dropped = dropped;
  return count > 0;
}

namespace {

// The first mapping for which below(mapping) is false (mappings are
// sorted by address, as the kernel lists them), or count.
template <typename Below>
size_t FirstNotBelow(const ProcessMaps& maps, Below below) {
  size_t low = 0, high = maps.count;
  while (low < high) {
    size_t mid = low + (high - low) / 2;
    if (below(maps.mappings[mid])) low = mid + 1;
    else high = mid;
  }
  return low;
}

}  // namespace

const Mapping* FindMapping(const ProcessMaps& maps, uint64_t address) {
  size_t i = FirstNotBelow(maps, [address](const Mapping& m) { return m.end <= address; });
  return i < maps.count && address >= maps.mappings[i].start ? &maps.mappings[i] : nullptr;
}

const Mapping* FirstMappingAbove(const ProcessMaps& maps, uint64_t address) {
  size_t i = FirstNotBelow(maps, [address](const Mapping& m) { return m.start <= address; });
  return i < maps.count ? &maps.mappings[i] : nullptr;
}
