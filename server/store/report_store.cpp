/*
 * Shared helpers for the store interface: status names, a single-report add routed through the
 * batch call, and UTC day formatting.
 */
#include "report_store.h"

#include <ctime>

namespace wreckyard {

const char* StatusName(ReportStatus status) {
  switch (status) {
    case ReportStatus::Received: return "received";
    case ReportStatus::Processed: return "processed";
    case ReportStatus::Failed: return "failed";
  }
  return "received";
}

bool ReportStore::AddReport(const NewReport& report, std::string* error) {
  AddOutcome outcome = AddReports({&report}).at(0);
  if (!outcome.ok && error) *error = outcome.error;
  return outcome.ok;
}

std::string UtcDay(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm utc {};
  // A time that gmtime_r cannot convert yields the epoch day instead of an empty string.
  if (!gmtime_r(&t, &utc)) return "1970-01-01";
  char day[16];
  strftime(day, sizeof day, "%Y-%m-%d", &utc);
  return day;
}

}  // namespace wreckyard
