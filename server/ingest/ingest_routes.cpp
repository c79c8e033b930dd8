/*
 * A pre-routing check refuses /submit requests on their headers before any body is read; crash
 * pings are checked for id, size and depth, then stored whole; reports go to the route
 * RegisterSubmitRoute adds. SweepDumpStore deletes dump files left without a committed row.
 */
#include "ingest_routes.h"

#include "crash_id.h"
#include "json_depth.h"
#include "server_metrics.h"

#include <dirent.h>
#include <json/json.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>

namespace wreckyard {

void RegisterSubmitRoute(httplib::Server& server, const IngestContext& context);

namespace {

void Answer(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain");
}

bool SafePingId(const std::string& id) {
  // Accepts 1 to 64 characters, each a letter, digit or dash; the unsigned char cast keeps isalnum
  // defined for bytes above 127.
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  return true;
}

// The path wreckpost builds from TelemetryServerURL:
// /submit/telemetry/<ping id>/crash/<product>/<version>/<channel>/<build id>
void HandlePing(const IngestContext& context, const httplib::Request& req, httplib::Response& res) {
  std::string id = req.matches[1];
  if (!SafePingId(id)) return Answer(res, 400, "not a crash ping id");
  if (static_cast<int64_t>(req.body.size()) > context.config->max_extra_bytes)
    return Answer(res, 413, "crash ping larger than " + std::to_string(context.config->max_extra_bytes) + " bytes");
  // Depth is checked before parsing so the parser never recurses through a deeply nested document.
  if (!JsonDepthWithin(req.body, context.config->max_json_depth))
    return Answer(res, 400, "crash ping nested deeper than " + std::to_string(context.config->max_json_depth));
  Json::Value document;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string error;
  if (!reader->parse(req.body.data(), req.body.data() + req.body.size(), &document, &error) || !document.isObject())
    return Answer(res, 400, "crash ping is not a JSON object");
  // The ping must carry, as a string, the same id as its path.
  if (!document["id"].isString() || document["id"].asString() != id)
    return Answer(res, 400, "crash ping's id differs from its path");
  if (!context.store->AddPing(id, static_cast<int64_t>(time(nullptr)), req.body, &error))
    return Answer(res, 500, "cannot store the crash ping");
  Answer(res, 200, "OK");
}

// Checks that need only the headers, so a refused body is never read.
httplib::Server::HandlerResponse BeforeBody(const IngestContext& context, const httplib::Request& req,
                                            httplib::Response& res) {
  // rfind(prefix, 0) == 0 is a prefix test; other requests go to the other_requests hook or, with
  // none, on to normal routing.
  if (req.method != "POST" || req.path.rfind("/submit", 0) != 0)
    return context.other_requests ? context.other_requests(req, res) : httplib::Server::HandlerResponse::Unhandled;
  bool ping = req.path.rfind("/submit/telemetry/", 0) == 0;
  if (!ping) events::SubmitReceived();
  int64_t limit = ping ? context.config->max_extra_bytes : context.config->max_report_bytes;
  // Without a declared length, and with any Transfer-Encoding, the limit cannot be checked before
  // reading; closing the connection keeps the unread body from being parsed as a next request.
  if (req.has_header("Transfer-Encoding") || !req.has_header("Content-Length")) {
    res.set_header("Connection", "close");
    Answer(res, 411, "a Content-Length is required");
    if (!ping) events::ReportRejected(res.status, res.body);
    return httplib::Server::HandlerResponse::Handled;
  }
  std::string length_text = req.get_header_value("Content-Length");
  char* end = nullptr;
  unsigned long long length = strtoull(length_text.c_str(), &end, 10);
  // strtoull must consume the whole value: "12x" or an empty header is refused; "-1" wraps to a
  // huge number and an overflow gives ULLONG_MAX, both above the limit.
  if (length_text.empty() || *end || length > static_cast<unsigned long long>(limit)) {
    res.set_header("Connection", "close");
    Answer(res, 413, std::string(ping ? "crash ping" : "report") + " larger than " + std::to_string(limit) + " bytes");
    if (!ping) events::ReportRejected(res.status, res.body);
    return httplib::Server::HandlerResponse::Handled;
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

}  // namespace

void RegisterIngestRoutes(httplib::Server& server, const IngestContext& context) {
  // httplib's own cap is the report limit; pings get their smaller limit in BeforeBody.
  server.set_payload_max_length(static_cast<size_t>(context.config->max_report_bytes));
  server.set_pre_routing_handler(
      [&context](const httplib::Request& req, httplib::Response& res) { return BeforeBody(context, req, res); });
  RegisterSubmitRoute(server, context);
  // The first capture is the ping id HandlePing reads as matches[1].
  server.Post(R"(/submit/telemetry/([^/]+)/crash/[^/]+/[^/]+/[^/]+/[^/]+)",
              [&context](const httplib::Request& req, httplib::Response& res) { HandlePing(context, req, res); });
}

int SweepDumpStore(const IngestContext& context) {
  int removed = 0;
  std::string dumps = context.data_dir + "/dumps";
  DIR* top = opendir(dumps.c_str());
  if (!top) return 0;
  while (dirent* day = readdir(top)) {
    // Entries starting with a dot, including . and .., are skipped at the top level.
    if (day->d_name[0] == '.') continue;
    std::string dir = dumps + "/" + day->d_name;
    DIR* files = opendir(dir.c_str());
    if (!files) continue;
    while (dirent* file = readdir(files)) {
      std::string name = file->d_name;
      if (name == "." || name == "..") continue;
      // A temporary is a write that never finished; any other file is kept
      // only if its report's row was committed.
      std::string id = name.substr(0, name.find('.'));
      bool keep = name[0] != '.' && IsCrashId(id) && context.store->HasReport(id);
      // Only successful unlinks are counted.
      if (!keep && unlink((dir + "/" + name).c_str()) == 0) ++removed;
    }
    closedir(files);
  }
  closedir(top);
  return removed;
}

}  // namespace wreckyard
