// The symbol store over HTTP: uploads (POST /api/symbols, a token
// required, streamed to disk), the list and most-wanted pages with their
// JSON twins, and /buildid/<id>/debuginfo|executable as debuginfod serves
// them, so debuggers fetch what the server names frames with.
#pragma once

#include "report_store.h"
#include "server_config.h"
#include "symbol_store.h"

#include <httplib.h>

#include <functional>
#include <string>
#include <vector>

namespace wreckyard {

struct SymbolRoutesContext {
  ReportStore* store = nullptr;  // for the tokens
  SymbolStore* symbols = nullptr;
  const ServerConfig* config = nullptr;
  // Called with the reports that were waiting for a stored build id.
  std::function<void(const std::vector<std::string>&)> reprocess;
};

// Register before RegisterWebRoutes (whose catch-all comes last).
// `context` must outlive the server.
void RegisterSymbolRoutes(httplib::Server& server, const SymbolRoutesContext& context);

// Header checks before a body is read, for every request but /submit: an
// upload needs a token and a length within max_symbol_bytes; any other
// body stays within max_report_bytes.
httplib::Server::HandlerResponse CheckBeforeBody(const SymbolRoutesContext& context, const httplib::Request& req,
                                                 httplib::Response& res);

}  // namespace wreckyard
