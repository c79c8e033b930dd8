// The GNU build id of an ELF module mapped in this process, read from its
// program headers in memory.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t kMaxBuildIdLength = 64;

// base: address where the module's file offset 0 is mapped. Fills id and
// length; false when the memory holds no 64-bit ELF image or no build id.
bool ReadMappedBuildId(uint64_t base, uint8_t* id, size_t& length);
