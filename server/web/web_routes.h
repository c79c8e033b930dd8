// Every page and its /api/ JSON twin, the dump download and report
// deletion, registered on the server.
#pragma once

#include "store/report_store.h"

#include <httplib.h>

#include <string>

namespace wreckyard {

// DATA_DIR is where the store's relative dump paths start.
void RegisterWebRoutes(httplib::Server& server, ReportStore& store, const std::string& data_dir);

}  // namespace wreckyard
