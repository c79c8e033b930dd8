// What an operator's tools poll: GET /health (for a load balancer) and
// GET /metrics (for Prometheus).
#pragma once

#include "store/report_store.h"

#include <httplib.h>

namespace wreckyard {

// Register before RegisterWebRoutes, whose catch-all would answer 404.
void RegisterOpsRoutes(httplib::Server& server, ReportStore& store);

}  // namespace wreckyard
