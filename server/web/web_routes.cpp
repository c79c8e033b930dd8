/*
 * Registers every route on an httplib::Server. Each view is a factory lambda that yields the HTML
 * handler and its /api/ JSON twin; both gather the same view and send it through SendHtml or
 * SendJson. SendError picks HTML or JSON for each failure. Report pages depend on the
 * Authorization header and are marked uncacheable, while dump download and deletion require a
 * known token. A catch-all 404 is registered last.
 */
#include "web_routes.h"

#include "api_json.h"
#include "auth.h"
#include "file_response.h"
#include "pages.h"
#include "stylesheet.h"
#include "views.h"

#include <ctime>
#include <fstream>
#include <memory>

namespace wreckyard {

namespace {

using web::Params;

// No script, no foreign origin: even a slip in escaping could not run code.
constexpr const char* kPolicy = "default-src 'none'; style-src 'self'; img-src 'self' data:; form-action 'self'";

// Read once per request, so default day windows follow the current day.
int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// Only HTML gets the Content-Security-Policy. JSON gets nosniff alone.
void SendHtml(httplib::Response& res, int status, const std::string& html) {
  res.status = status;
  res.set_header("Content-Security-Policy", kPolicy);
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(html, "text/html; charset=utf-8");
}

void SendJson(httplib::Response& res, int status, const Json::Value& value) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(web::JsonText(value), "application/json");
}

void SendError(httplib::Response& res, bool api, int status, const std::string& message) {
  if (api) SendJson(res, status, web::ErrorJson(status, message));
  else SendHtml(res, status, web::ErrorPage(status, message));
}

// What differs with the token must not be kept by a cache for someone else.
void Private(httplib::Response& res) {
  // Vary: Authorization together with no-store keeps a cache from serving a token holder's view to
  // another request.
  res.set_header("Cache-Control", "no-store");
  res.set_header("Vary", "Authorization");
}

// Splits on '/' and rejects a leading '/', any empty segment, "." and "..". For "a/" the loop
// reaches start == size, and the empty last part fails. "x/../y" fails at "..", and "a/b.dmp"
// passes.
bool SafeRelativePath(const std::string& path) {
  if (path.empty() || path.front() == '/') return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

void ServeDump(httplib::Response& res, const Report& report, const std::string& data_dir) {
  // The path is checked before the file system is touched. An empty path, an unsafe path or a
  // failed StreamFile all answer 410 as an HTML page.
  if (report.dump_path.empty() || !SafeRelativePath(report.dump_path) ||
      !StreamFile(res, data_dir + "/" + report.dump_path))
    return SendError(res, false, 410, "The raw dump of " + report.crash_id + " is no longer kept.");
  // Private and the attachment name are set only when streaming began.
  Private(res);
  res.set_header("Content-Disposition", "attachment; filename=\"" + report.crash_id + ".dmp\"");
}

}  // namespace

void RegisterWebRoutes(httplib::Server& server, ReportStore& store, const std::string& data_dir) {
  server.Get("/style.css", [](const httplib::Request&, httplib::Response& res) {
    // The stylesheet may be cached for an hour and carries no security headers.
    res.set_header("Cache-Control", "max-age=3600");
    res.set_content(web::Stylesheet(), "text/css; charset=utf-8");
  });

  // Each view once, for its page and its JSON twin.
  auto top = [&store](bool api) {
    // The handlers keep a reference to store, so the store must outlive the server's use of them.
    return [&store, api](const httplib::Request& req, httplib::Response& res) {
      web::TopCrashersView view;
      if (auto error = web::GatherTopCrashers(store, req.params, Now(), &view)) return SendError(res, api, 400, *error);
      api ? SendJson(res, 200, web::TopCrashersJson(view)) : SendHtml(res, 200, web::TopCrashersPage(view));
    };
  };
  server.Get("/", top(false));
  server.Get("/api/topcrashers", top(true));

  auto signature = [&store](bool api) {
    return [&store, api](const httplib::Request& req, httplib::Response& res) {
      web::SignatureView view;
      bool found = false;
      if (auto error = web::GatherSignature(store, req.params, Now(), &view, &found))
        return SendError(res, api, 400, *error);
      // An absent signature is a 404, distinct from the 400 for bad parameters.
      if (!found) return SendError(res, api, 404, "No report has this signature in this view.");
      api ? SendJson(res, 200, web::SignatureJson(view)) : SendHtml(res, 200, web::SignaturePage(view));
    };
  };
  server.Get("/signature", signature(false));
  server.Get("/api/signature", signature(true));

  auto search = [&store](bool api) {
    return [&store, api](const httplib::Request& req, httplib::Response& res) {
      web::SearchView view;
      if (auto error = web::GatherSearch(store, req.params, Now(), &view)) return SendError(res, api, 400, *error);
      api ? SendJson(res, 200, web::SearchJson(view)) : SendHtml(res, 200, web::SearchPage(view));
    };
  };
  server.Get("/search", search(false));
  server.Get("/api/search", search(true));

  auto report = [&store](bool api) {
    return [&store, api](const httplib::Request& req, httplib::Response& res) {
      web::ReportView view;
      // matches[1] is the id the route's "([^/]+)" captured, so it holds no '/'.
      std::optional<Report> found = store.FindReport(req.matches[1]);
      if (!found) return SendError(res, api, 404, "There is no report " + std::string(req.matches[1]) + ".");
      view.report = std::move(*found);
      // The renderers decide from authorized whether to show the e-mail and dump. The page differs
      // with the token, hence Private.
      view.authorized = web::Authorized(store, req.get_header_value("Authorization"));
      Private(res);
      api ? SendJson(res, 200, web::ReportJson(view)) : SendHtml(res, 200, web::ReportPage(view));
    };
  };
  server.Get("/report/([^/]+)", report(false));
  server.Get("/api/report/([^/]+)", report(true));

  // The report's existence is checked first, so a missing id answers 404 before any token test.
  server.Get("/report/([^/]+)/dump", [&store, data_dir](const httplib::Request& req, httplib::Response& res) {
    std::optional<Report> found = store.FindReport(req.matches[1]);
    if (!found) return SendError(res, false, 404, "There is no report " + std::string(req.matches[1]) + ".");
    if (!web::Authorized(store, req.get_header_value("Authorization"))) {
      // A 401 names the Bearer scheme the token is expected in.
      res.set_header("WWW-Authenticate", "Bearer");
      return SendError(res, false, 401, "The raw dump holds the user's memory: it needs an access token.");
    }
    ServeDump(res, *found, data_dir);
  });

  server.Delete("/api/report/([^/]+)", [&store](const httplib::Request& req, httplib::Response& res) {
    if (!web::Authorized(store, req.get_header_value("Authorization"))) {
      res.set_header("WWW-Authenticate", "Bearer");
      return SendError(res, true, 401, "Deleting a report needs an access token.");
    }
    std::string id = req.matches[1];
    // An id not found, or a DeleteReport that returns false, both answer 404.
    if (!store.FindReport(id) || !store.DeleteReport(id)) return SendError(res, true, 404, "There is no report " + id + ".");
    // Success answers with {"deleted": id}.
    Json::Value done(Json::objectValue);
    done["deleted"] = id;
    SendJson(res, 200, done);
  });

  // Every other page is unknown: a 404 page, JSON under /api/. Registered
  // last, so it answers only what no route before it took.
  auto unknown = [](const httplib::Request& req, httplib::Response& res) {
    // The API form is chosen by the "/api/" path prefix.
    SendError(res, req.path.rfind("/api/", 0) == 0, 404, "There is no page " + req.path + ".");
  };
  // ".*" matches any path, so these must come after every other route.
  server.Get(".*", unknown);
  server.Delete(".*", unknown);
}

}  // namespace wreckyard
