// What this wreckyard process counts, and the narrow calls ingest and
// processing make when something happens: each counts and logs one line.
// The counters are this process's own; every instance exposes its own.
#pragma once

#include "instruments.h"

#include <cstdint>
#include <string>

namespace wreckyard::metrics {

// Why an upload was refused, as the "reason" label says it.
enum class Rejection { TooLarge, Malformed, LengthRequired, StoreFailed };
constexpr int kRejections = 4;
const char* RejectionLabel(Rejection rejection);  // "too_large", "malformed", ...
Rejection RejectionFor(int http_status);          // 413, 400, 411, 5xx

struct ServerMetrics {
  Counter received, accepted, throttled;
  Counter rejected[kRejections];
  Counter processed, failed;
  Histogram processing_seconds{{0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60}};
};

ServerMetrics& Process();  // this process's instance

// The queue as the database sees it at the time of the scrape.
struct QueueGauge {
  bool database_up = false;
  int64_t waiting = 0;
  double oldest_age_seconds = 0;  // 0 when nothing waits
};
std::string Render(const ServerMetrics& metrics, const QueueGauge& queue);

}  // namespace wreckyard::metrics

namespace wreckyard::events {

void SubmitReceived();
void ReportAccepted(const std::string& crash_id, const std::string& product, const std::string& version,
                    int64_t dump_bytes);
void ReportThrottled(const std::string& product);
// `answer` is what the client was told: its first line is logged as the reason.
void ReportRejected(int http_status, const std::string& answer);
void ReportProcessed(const std::string& crash_id, bool ok, const std::string& failure_reason, double seconds);

}  // namespace wreckyard::events
