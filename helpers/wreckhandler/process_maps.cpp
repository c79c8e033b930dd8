#include "process_maps.h"

#include "raw_io.h"

#include <fcntl.h>

namespace {

// Large enough for the demo's maps many times over; a longer file is cut,
// which only drops modules at the top of the address space.
constexpr size_t kMapsTextCapacity = 256 * 1024;
constexpr size_t kMaxMappings = 2048;
char mapsText[kMapsTextCapacity];
Mapping mappingTable[kMaxMappings];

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

bool ReadProcessMaps(int pid, ProcessMaps& maps) {
  char path[64];
  TextBuffer name{path, sizeof path, 0};
  TextAppend(name, "/proc/");
  TextAppendDecimal(name, static_cast<uint64_t>(pid));
  TextAppend(name, "/maps");
  int fd = RawOpen(path, O_RDONLY, 0);
  if (fd < 0) return false;
  size_t length = 0;
  while (length < kMapsTextCapacity) {
    ssize_t n = RawRead(fd, mapsText + length, kMapsTextCapacity - length);
    if (n <= 0) break;
    length += static_cast<size_t>(n);
  }
  RawClose(fd);
  // Keep whole lines only.
  while (length > 0 && mapsText[length - 1] != '\n') --length;

  size_t count = 0;
  const char* p = mapsText;
  const char* end = mapsText + length;
  while (p < end && count < kMaxMappings) {
    const char* lineEnd = p;
    while (lineEnd < end && *lineEnd != '\n') ++lineEnd;
    if (ParseLine(p, lineEnd, mappingTable[count])) ++count;
    p = lineEnd + 1;
  }
  maps.text = mapsText;
  maps.textLength = length;
  maps.mappings = mappingTable;
  maps.count = count;
  return count > 0;
}

const Mapping* FindMapping(const ProcessMaps& maps, uint64_t address) {
  for (size_t i = 0; i < maps.count; ++i)
    if (address >= maps.mappings[i].start && address < maps.mappings[i].end) return &maps.mappings[i];
  return nullptr;
}
