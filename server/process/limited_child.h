// Runs a program in a child process under CPU-time and address-space
// limits and a wall-clock timeout, collecting its standard output, so that
// whatever a hostile input makes it do, only the child pays.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wreckyard {

struct ChildLimits {
  int64_t cpu_seconds = 20;
  int64_t memory_mib = 1024;
  int64_t timeout_seconds = 60;
  size_t max_output_bytes = 64 << 20;
};

struct ChildResult {
  bool ok = false;     // exited 0 within every limit
  std::string output;  // its standard output
  std::string reason;  // why not ok, in words
};

ChildResult RunLimited(const std::vector<std::string>& argv, const ChildLimits& limits);

}  // namespace wreckyard
