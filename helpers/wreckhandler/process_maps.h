// The crashed process's memory map, read from /proc/<pid>/maps into static
// storage (no allocation: this runs in the dump-writing child).
#pragma once
#include <cstddef>
#include <cstdint>

struct Mapping {
  uint64_t start;
  uint64_t end;
  uint64_t offset;
  bool readable;
  bool executable;
  const char* path;  // points into the maps text; not NUL-terminated
  size_t pathLength;
};

struct ProcessMaps {
  const char* text;  // the raw file contents, for the dump's maps stream
  size_t textLength;
  const Mapping* mappings;
  size_t count;
};

// Reads and parses /proc/<pid>/maps; false when it cannot be read.
bool ReadProcessMaps(int pid, ProcessMaps& maps);
// The mapping containing address, or null.
const Mapping* FindMapping(const ProcessMaps& maps, uint64_t address);
