// Counters and histograms that threads update without a lock, and the
// Prometheus text exposition they are read out as.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace wreckyard::metrics {

class Counter {
 public:
  void Add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// Buckets with fixed upper bounds (ascending; +Inf is implied).
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void Observe(double value);

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf (== count)
    double sum = 0;
    uint64_t count = 0;
  };
  // Read while others observe: count always equals the +Inf bucket; the sum
  // may miss an observation that is half-way in.
  Snapshot Read() const;
  const std::vector<double>& bounds() const { return bounds_; }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // not cumulative; bounds_.size() + 1
  std::atomic<uint64_t> sum_bits_{0};                 // a double's bits, added by compare-and-swap
};

// Builds the text format, one metric family at a time.
class Exposition {
 public:
  void AddCounter(const std::string& name, const std::string& help, uint64_t value);
  // One counter per value of `label`.
  void AddCounters(const std::string& name, const std::string& help, const std::string& label,
                   const std::vector<std::pair<std::string, uint64_t>>& values);
  void AddGauge(const std::string& name, const std::string& help, double value);
  void AddHistogram(const std::string& name, const std::string& help, const Histogram& histogram);
  const std::string& text() const { return text_; }

 private:
  void Header(const std::string& name, const std::string& help, const char* type);
  std::string text_;
};

// A sample value as the format writes it ("+Inf", integers without ".0").
std::string FormatValue(double value);

}  // namespace wreckyard::metrics
