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
  size_t dropped;  // mappings left out for the limits
};

// Reads and parses /proc/<pid>/task/<tid>/maps (tid: a live thread); false
// when it cannot be read. Mappings holding one of the stack pointers (or
// lying at most guardGap above one: an overflowed stack) are kept first.
bool ReadProcessMaps(int pid, int tid, const uint64_t* stackPointers, size_t stackCount, uint64_t guardGap,
                     ProcessMaps& maps);
// The mapping containing address, or null.
const Mapping* FindMapping(const ProcessMaps& maps, uint64_t address);
// The lowest mapping starting above address, or null.
const Mapping* FirstMappingAbove(const ProcessMaps& maps, uint64_t address);
