/*
 * Serves the symbol store over HTTP. CheckBeforeBody looks only at headers and refuses chunked
 * bodies, lengths over the limit and token-less uploads before any body is read. Upload then
 * streams the body into the store's incoming path and passes the file to SymbolStore::Add. It also
 * hands any reports waiting on the stored build id to the reprocess callback. The list and missing
 * pages read the same store calls as their JSON twins, and /buildid paths stream a stored file or
 * answer 404.
 */
#include "symbol_routes.h"

#include "api_json.h"
#include "auth.h"
#include "elf_identity.h"
#include "file_response.h"
#include "pages.h"
#include "symbol_views.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

namespace wreckyard {

namespace {

// Every JSON answer, success or refusal, gets nosniff along with the status it is given.
void Json(httplib::Response& res, int status, const Json::Value& value) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(web::JsonText(value), "application/json");
}

// The policy allows no scripts and no other content, except stylesheets from the same origin.
void Html(httplib::Response& res, const std::string& html) {
  res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'self'");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(html, "text/html; charset=utf-8");
}

void Refuse(httplib::Response& res, int status, const std::string& message) {
  res.set_header("Connection", "close");
  Json(res, status, web::ErrorJson(status, message));
}

// A file name as the uploader had it; never used as a path.
bool PlainName(const std::string& name) {
  // Rejects a name that is empty, longer than 255 bytes, "." or "..", or that holds a slash or a
  // control byte. Every other byte passes.
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  return true;
}

void Upload(const SymbolRoutesContext& context, const httplib::Request& req, httplib::Response& res,
            const httplib::ContentReader& content) {
  std::string name = req.get_param_value("name");
  std::string incoming = context.symbols->IncomingPath();
  // O_EXCL makes open fail when a file already exists at the incoming path. A bad name leaves fd
  // at -1, but the body is still drained.
  int fd = PlainName(name) ? open(incoming.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600) : -1;
  std::string failure;
  int64_t total = 0;
  // Read to the end even when refused, so the client gets the answer.
  content([&](const char* data, size_t length) {
    total += static_cast<int64_t>(length);
    // A write may take less than the whole chunk, so the loop advances data until the chunk is
    // written. EINTR retries. Any other failure, or a zero write, records the error and stops
    // writing for the rest of the body.
    while (fd >= 0 && failure.empty() && length > 0) {
      ssize_t wrote = write(fd, data, length);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) {
        failure = std::string("cannot write the upload: ") + strerror(errno);
        break;
      }
      data += wrote;
      length -= static_cast<size_t>(wrote);
    }
    // Returning false once total passes max_symbol_bytes stops the reader. Total then includes
    // that last chunk, and the 413 check below relies on that.
    return total <= context.config->max_symbol_bytes;
  });
  if (fd >= 0) close(fd);
  // The checks run after the file is closed, in this order: bad name, then too large, then write
  // error. A bad name is therefore reported even for an oversized body. Only the size and
  // write-error branches remove the partial file.
  if (!PlainName(name)) return Refuse(res, 400, "?name=FILE_NAME (no path) names the uploaded file");
  if (total > context.config->max_symbol_bytes) {
    unlink(incoming.c_str());
    return Refuse(res, 413, "upload larger than " + std::to_string(context.config->max_symbol_bytes) + " bytes");
  }
  if (!failure.empty()) {
    unlink(incoming.c_str());
    return Refuse(res, 500, failure);
  }
  StoredSymbols stored;
  std::string error;
  SymbolStore::AddResult result = context.symbols->Add(incoming, name, &stored, &error);
  // Refused answers 422 with the store's reason. AlreadyStored goes on to the waiting-report
  // lookup just as Added does.
  if (result == SymbolStore::AddResult::Refused) return Refuse(res, 422, name + ": " + error);
  std::vector<std::string> waiting = context.symbols->ReportsWaitingOn(stored.build_id);
  if (context.reprocess && !waiting.empty()) context.reprocess(waiting);
  Json::Value answer(Json::objectValue);
  answer["build_id"] = stored.build_id;
  answer["module"] = stored.module_name;
  answer["kind"] = stored.kind;
  answer["stored"] = result == SymbolStore::AddResult::Added;
  if (result == SymbolStore::AddResult::AlreadyStored) answer["note"] = "already stored";
  answer["reprocessing"] = static_cast<Json::UInt64>(waiting.size());
  // Answers 201 when the file was newly added and 200 when it was already stored. The reprocessing
  // count is the number of waiting reports, whether or not a callback is set.
  Json(res, result == SymbolStore::AddResult::Added ? 201 : 200, answer);
}

void ServeFile(httplib::Response& res, const std::string& path) {
  if (StreamFile(res, path)) return;
  res.status = 404;
  res.set_content("not found\n", "text/plain");
}

}  // namespace

httplib::Server::HandlerResponse CheckBeforeBody(const SymbolRoutesContext& context, const httplib::Request& req,
                                                 httplib::Response& res) {
  // Only POST /api/symbols gets the symbol limit; every other request is held to max_report_bytes.
  bool upload = req.method == "POST" && req.path == "/api/symbols";
  int64_t limit = upload ? context.config->max_symbol_bytes : context.config->max_report_bytes;
  // A Transfer-Encoding header is refused with 411 on an upload and on any method other than GET.
  if (req.has_header("Transfer-Encoding") && (upload || req.method != "GET")) {
    Refuse(res, 411, "a Content-Length is required");
    return httplib::Server::HandlerResponse::Handled;
  }
  // Strtoull yields 0 for an absent or non-numeric header, so such requests pass this check.
  unsigned long long length = strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
  if (length > static_cast<unsigned long long>(limit)) {
    Refuse(res, 413, "request larger than " + std::to_string(limit) + " bytes");
    return httplib::Server::HandlerResponse::Handled;
  }
  // Only uploads need a token, and their 401 carries a Bearer challenge.
  if (upload && !web::Authorized(*context.store, req.get_header_value("Authorization"))) {
    res.set_header("WWW-Authenticate", "Bearer");
    Refuse(res, 401, "Uploading symbols needs an access token.");
    return httplib::Server::HandlerResponse::Handled;
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

void RegisterSymbolRoutes(httplib::Server& server, const SymbolRoutesContext& context) {
  // This handler takes a ContentReader, so Upload receives the body in chunks instead of as one
  // buffered string.
  server.Post("/api/symbols", [&context](const httplib::Request& req, httplib::Response& res,
                                         const httplib::ContentReader& content) { Upload(context, req, res, content); });
  server.Get("/symbols", [&context](const httplib::Request&, httplib::Response& res) {
    Html(res, web::SymbolsPage(context.symbols->List()));
  });
  server.Get("/api/symbols", [&context](const httplib::Request&, httplib::Response& res) {
    Json(res, 200, web::SymbolsJson(context.symbols->List()));
  });
  server.Get("/symbols/missing", [&context](const httplib::Request&, httplib::Response& res) {
    Html(res, web::MissingSymbolsPage(context.symbols->MostWanted(200)));
  });
  server.Get("/api/symbols/missing", [&context](const httplib::Request&, httplib::Response& res) {
    Json(res, 200, web::MissingSymbolsJson(context.symbols->MostWanted(200)));
  });
  // As debuginfod servers answer: the file, or 404.
  server.Get("/buildid/([0-9a-f]+)/(debuginfo|executable)",
             [&context](const httplib::Request& req, httplib::Response& res) {
               // The route pattern admits only lowercase hex ids and the two kinds. The store maps
               // them to a path, and ServeFile answers 404 when StreamFile cannot serve that path.
               ServeFile(res, context.symbols->PathFor(req.matches[1], req.matches[2]));
             });
}

}  // namespace wreckyard
