// The routes crash clients talk to: POST /submit (a report) and the crash
// pings under /submit/telemetry/.
#pragma once

#include "report_store.h"
#include "server_config.h"

#include <httplib.h>

#include <functional>
#include <memory>
#include <string>

namespace wreckyard {

struct IngestContext {
  ReportStore* store = nullptr;
  const ServerConfig* config = nullptr;
  std::string data_dir;
  std::string base_url;                // "http://host:port", for the ViewURL answered
  std::function<void()> on_received;   // wakes the processing workers (once per batch of reports)
  // The header checks of every request not for /submit (other routes may
  // take larger bodies than a report), or none.
  std::function<httplib::Server::HandlerResponse(const httplib::Request&, httplib::Response&)> other_requests;
  std::function<void(bool)> on_upload;  // true as a report's upload starts, false once it is answered
};

// Registers the routes and the checks that run before a body is read
// (length required and within the limit). `context` must outlive the server.
void RegisterIngestRoutes(httplib::Server& server, const IngestContext& context);

// Start-up clean-up of what a killed server left in DIR/dumps: temporaries
// and files no report row names. Returns how many files it removed.
int SweepDumpStore(const IngestContext& context);

}  // namespace wreckyard
