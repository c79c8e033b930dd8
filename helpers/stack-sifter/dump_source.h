// Where the minidump's bytes come from: a file read piece by piece with
// pread (never mapped: a file truncated under us must not become SIGBUS),
// or a buffer in memory (tests, the fuzzer). Only the pieces the walk needs
// are ever read, so memory does not grow with the dump.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct DumpSource {
  uint64_t size = 0;
  // Fills out[0, n) from offset; false when those bytes cannot be had.
  std::function<bool(uint64_t offset, uint8_t* out, size_t n)> read;
};

// The buffer must outlive the source.
DumpSource MemorySource(const uint8_t* data, size_t size);
// Opens path for reading; on failure returns false with an error status
// word in status. Nothing is read yet: the reader asks for the header first
// and judges a file that is no minidump by it.
bool OpenDumpFile(const std::string& path, DumpSource& source, std::string& status);
// Reads [offset, offset + n) into out; false (out empty) when it does not fit
// the source or cannot be read.
bool ReadRange(const DumpSource& source, uint64_t offset, uint64_t n, std::vector<uint8_t>& out);
