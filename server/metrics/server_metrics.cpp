/*
 * Maps refusals to reason labels, holds this process's ServerMetrics, renders them together with a
 * queue gauge as Prometheus text, and implements the events calls. Each events call adds to
 * counters on Process() and writes one log line; the counters are atomic, so any thread may call
 * them. Render reads every counter at the moment it is called, while the queue figures come from
 * the caller and are exported only when database_up is set.
 */
#include "server_metrics.h"

#include "log.h"

namespace wreckyard::metrics {

const char* RejectionLabel(Rejection rejection) {
  switch (rejection) {
    case Rejection::TooLarge: return "too_large";
    case Rejection::Malformed: return "malformed";
    case Rejection::LengthRequired: return "length_required";
    case Rejection::StoreFailed: return "store_failed";
  }
  // Reached only for a value outside the four enumerators, as a cast can produce; it falls back to
  // the malformed label.
  return "malformed";
}

// 400 and any other status not listed here count as malformed, and every status from 500 up counts
// as a store failure, so 503 gives StoreFailed.
Rejection RejectionFor(int http_status) {
  if (http_status == 413) return Rejection::TooLarge;
  if (http_status == 411) return Rejection::LengthRequired;
  if (http_status >= 500) return Rejection::StoreFailed;
  return Rejection::Malformed;
}

ServerMetrics& Process() {
  // A function-local static is built once, on the first call; concurrent first calls wait for that
  // construction to finish.
  static ServerMetrics metrics;
  return metrics;
}

std::string Render(const ServerMetrics& metrics, const QueueGauge& queue) {
  Exposition out;
  out.AddCounter("wreckyard_reports_received_total", "Crash report uploads that arrived (POST /submit).",
                 metrics.received.Value());
  out.AddCounter("wreckyard_reports_accepted_total", "Reports stored durably and acknowledged with a CrashID.",
                 metrics.accepted.Value());
  out.AddCounter("wreckyard_reports_throttled_total", "Reports discarded by the accept rate.",
                 metrics.throttled.Value());
  std::vector<std::pair<std::string, uint64_t>> rejected;
  // Relies on the enumerators being 0 to kRejections - 1 in declared order, so the lines come out
  // as too_large, malformed, length_required, store_failed.
  for (int k = 0; k < kRejections; ++k)
    rejected.emplace_back(RejectionLabel(static_cast<Rejection>(k)), metrics.rejected[k].Value());
  out.AddCounters("wreckyard_reports_rejected_total", "Uploads refused, by reason.", "reason", rejected);
  out.AddCounter("wreckyard_reports_processed_total", "Reports walked and signed by this process.",
                 metrics.processed.Value());
  out.AddCounter("wreckyard_reports_failed_total", "Reports whose processing failed in this process.",
                 metrics.failed.Value());
  out.AddHistogram("wreckyard_processing_seconds", "Time to process one report (walk and signature).",
                   metrics.processing_seconds);
  // Written on every scrape, so an unreachable database shows as 0 rather than as a missing
  // series.
  out.AddGauge("wreckyard_database_up", "1 when the database answered this scrape.", queue.database_up ? 1 : 0);
  // Without an answer from the database the queue gauges are left out instead of being written as
  // zeros.
  if (queue.database_up) {
    out.AddGauge("wreckyard_queue_depth", "Reports received and not yet processed.",
                 static_cast<double>(queue.waiting));
    out.AddGauge("wreckyard_queue_oldest_age_seconds", "Age of the oldest unprocessed report (0: none).",
                 queue.oldest_age_seconds);
  }
  return out.text();
}

}  // namespace wreckyard::metrics

namespace wreckyard::events {

using metrics::Process;

void SubmitReceived() { Process().received.Add(); }

void ReportAccepted(const std::string& crash_id, const std::string& product, const std::string& version,
                    int64_t dump_bytes) {
  Process().accepted.Add();
  log::Info("report_accepted",
            {{"crash_id", crash_id}, {"product", product}, {"version", version}, {"dump_bytes", dump_bytes}});
}

void ReportThrottled(const std::string& product) {
  Process().throttled.Add();
  log::Info("report_throttled", {{"product", product}});
}

void ReportRejected(int http_status, const std::string& answer) {
  metrics::Rejection rejection = metrics::RejectionFor(http_status);
  Process().rejected[static_cast<int>(rejection)].Add();
  // Only the text before the first newline is logged; with no newline, find returns npos and
  // substr keeps the whole answer.
  std::string reason = answer.substr(0, answer.find('\n'));
  // Server-side refusals (5xx) are logged at error level, client ones at warn.
  log::Event(http_status >= 500 ? log::Level::Error : log::Level::Warn, "report_rejected",
             {{"status", http_status}, {"reason", metrics::RejectionLabel(rejection)}, {"detail", reason}});
}

void ReportProcessed(const std::string& crash_id, bool ok, const std::string& failure_reason, double seconds) {
  // Time is observed for failed reports as well as processed ones.
  Process().processing_seconds.Observe(seconds);
  if (ok) {
    Process().processed.Add();
    log::Info("report_processed", {{"crash_id", crash_id}, {"seconds", seconds}});
  } else {
    Process().failed.Add();
    log::Warn("report_failed", {{"crash_id", crash_id}, {"seconds", seconds}, {"reason", failure_reason}});
  }
}

}  // namespace wreckyard::events
