#include "report_store.h"

namespace wreckyard {

const char* StatusName(ReportStatus status) {
  switch (status) {
    case ReportStatus::Received: return "received";
    case ReportStatus::Processed: return "processed";
    case ReportStatus::Failed: return "failed";
  }
  return "received";
}

}  // namespace wreckyard
