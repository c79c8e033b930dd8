/*
 * Implements the Histogram and the Prometheus text exposition. Observe adds one to exactly one
 * non-cumulative bucket and adds the value to a sum held as a double's bits in an atomic integer.
 * Read turns the buckets into running totals, so the count equals the last entry by construction.
 * Exposition appends one metric family per call to a single string, starting each with HELP and
 * TYPE lines; AddHistogram writes one _bucket line per bound, then +Inf, _sum and _count, with
 * FormatValue writing every double.
 */
#include "instruments.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace wreckyard::metrics {

namespace {

// memcpy reinterprets the bits without breaking aliasing rules, which lets the sum live in a
// std::atomic<uint64_t>.
double FromBits(uint64_t bits) {
  double value;
  memcpy(&value, &bits, sizeof value);
  return value;
}

uint64_t ToBits(double value) {
  uint64_t bits;
  memcpy(&bits, &value, sizeof bits);
  return bits;
}

// Label values are escaped as the format demands: '\', '"' and newline.
std::string EscapeLabel(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

}  // namespace

std::string FormatValue(double value) {
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (std::isnan(value)) return "NaN";
  char buffer[40];
  // Whole numbers below 1e15 print without a decimal point, so 60 is "60"; 1e15 itself goes to
  // %.9g as "1e+15", and fractions keep nine significant digits, so 0.025 is "0.025".
  if (value == std::floor(value) && std::fabs(value) < 1e15) snprintf(buffer, sizeof buffer, "%.0f", value);
  else snprintf(buffer, sizeof buffer, "%.9g", value);
  return buffer;
}

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), buckets_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
  // Elements of new[] are default-initialised and atomics need not start at zero, hence the
  // explicit stores.
  for (size_t k = 0; k <= bounds_.size(); ++k) buckets_[k].store(0, std::memory_order_relaxed);
  sum_bits_.store(ToBits(0.0), std::memory_order_relaxed);
}

void Histogram::Observe(double value) {
  // The bucket is the first bound not below the value, so a value equal to a bound counts in it:
  // with bounds 0.01 and 0.025, 0.025 goes to bucket 1 and 0.03 to bucket 2, the +Inf one.
  size_t bucket = 0;
  while (bucket < bounds_.size() && value > bounds_[bucket]) ++bucket;
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  uint64_t old_bits = sum_bits_.load(std::memory_order_relaxed);
  // On failure compare_exchange_weak reloads old_bits, so the loop adds again to the current sum
  // until no other thread has changed it in between.
  while (!sum_bits_.compare_exchange_weak(old_bits, ToBits(FromBits(old_bits) + value), std::memory_order_relaxed)) {
  }
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot snapshot;
  uint64_t running = 0;
  for (size_t k = 0; k <= bounds_.size(); ++k) {
    // Buckets are loaded one at a time while others observe, so the totals may mix moments but
    // still never decrease from one bound to the next.
    running += buckets_[k].load(std::memory_order_relaxed);
    snapshot.cumulative.push_back(running);
  }
  snapshot.count = running;
  // The sum is loaded separately from the buckets, so it may not match the count exactly.
  snapshot.sum = FromBits(sum_bits_.load(std::memory_order_relaxed));
  return snapshot;
}

void Exposition::Header(const std::string& name, const std::string& help, const char* type) {
  text_ += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

void Exposition::AddCounter(const std::string& name, const std::string& help, uint64_t value) {
  Header(name, help, "counter");
  text_ += name + " " + std::to_string(value) + "\n";
}

void Exposition::AddCounters(const std::string& name, const std::string& help, const std::string& label,
                             const std::vector<std::pair<std::string, uint64_t>>& values) {
  Header(name, help, "counter");
  // Only label values are escaped; the metric and label names go out as given.
  for (const auto& [label_value, value] : values)
    text_ += name + "{" + label + "=\"" + EscapeLabel(label_value) + "\"} " + std::to_string(value) + "\n";
}

void Exposition::AddGauge(const std::string& name, const std::string& help, double value) {
  Header(name, help, "gauge");
  text_ += name + " " + FormatValue(value) + "\n";
}

void Exposition::AddHistogram(const std::string& name, const std::string& help, const Histogram& histogram) {
  Header(name, help, "histogram");
  Histogram::Snapshot snapshot = histogram.Read();
  const std::vector<double>& bounds = histogram.bounds();
  for (size_t k = 0; k <= bounds.size(); ++k) {
    // Bounds pass through FormatValue, so 1 prints as le="1" and 0.25 as le="0.25".
    std::string le = k < bounds.size() ? FormatValue(bounds[k]) : "+Inf";
    text_ += name + "_bucket{le=\"" + le + "\"} " + std::to_string(snapshot.cumulative[k]) + "\n";
  }
  text_ += name + "_sum " + FormatValue(snapshot.sum) + "\n";
  text_ += name + "_count " + std::to_string(snapshot.count) + "\n";
}

}  // namespace wreckyard::metrics
