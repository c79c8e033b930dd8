// Every page and its /api/ JSON twin, the dump download and report
// deletion, registered on the server.
#pragma once

#include "store/report_store.h"

#include <httplib.h>

#include <string>

namespace wreckyard {

// DATA_DIR is where the store's relative dump paths start. Call it after
// every other route is registered: it answers each GET and DELETE that none
// before it took with a 404 page.
void RegisterWebRoutes(httplib::Server& server, ReportStore& store, const std::string& data_dir);

}  // namespace wreckyard
