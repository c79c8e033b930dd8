// wreckyard serve: ingest, processing, retention and the pages.
#include "commands/commands.h"
#include "commands/server_setup.h"
#include "ingest_routes.h"
#include "log.h"
#include "ops_routes.h"
#include "symbol_routes.h"
#include "web_routes.h"

#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <iostream>

namespace wreckyard {

namespace {

const char* ReasonFor(int status) {
  switch (status) {
    case 400: return "bad request";
    case 404: return "not found";
    case 405: return "method not allowed";
    case 411: return "a Content-Length is required";
    case 413: return "request larger than the limit";
    case 414: return "request line too long";
    default: return status >= 500 ? "server error" : "request refused";
  }
}

// The configuration in effect, once, so a log shows what each instance ran with.
void LogStart(const std::string& url, const std::string& dir, const ServerConfig& config) {
  std::string rates;
  for (const auto& [product, rate] : config.product_accept_rate)
    rates += (rates.empty() ? "" : ",") + product + ":" + log::Value(rate).text;
  log::Info("started", {{"url", url + "/"}, {"data", dir}, {"pid", static_cast<int64_t>(getpid())}});
  log::Info("configuration", {{"max_report_bytes", config.max_report_bytes},
                              {"max_extra_bytes", config.max_extra_bytes},
                              {"max_json_depth", config.max_json_depth},
                              {"accept_rate", config.accept_rate},
                              {"accept_rate_by_product", rates},
                              {"retention_days", config.retention_days},
                              {"workers", config.workers},
                              {"walk_cpu_seconds", config.walk_cpu_seconds},
                              {"walk_memory_mib", config.walk_memory_mib},
                              {"walk_timeout_seconds", config.walk_timeout_seconds},
                              {"public_url", config.public_url}});
}

}  // namespace

int RunServe(const CommandLine& line) {
  std::string host = "127.0.0.1";
  int port = 8711;
  if (line.values.count("listen") && !ParseListen(line.Value("listen"), &host, &port))
    return UsageError("--listen wants HOST:PORT, e.g. 127.0.0.1:8711");
  std::string dir = DataDir(line, true);
  if (dir.empty()) return kExitUsage;
  ServerSetup setup;
  if (int code = PrepareServer(dir, line.Value("database"), &setup)) return code;
  // SQLite is one machine's store, so serve processes too; on PostgreSQL
  // that is left to "process" instances unless asked for.
  bool shared = !setup.database.empty();
  int worker_count = WorkerCount(line, shared ? 0 : setup.config.workers);
  if (worker_count < 0) return UsageError("--workers wants a number from 0 to 64");

  // One server per SQLite data directory: its database has one writer. A
  // server killed a moment ago may leave a walk child that has not yet
  // reached exec holding the lock: wait a little before calling it taken.
  if (!shared) {
    int lock = open((dir + "/wreckyard.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    bool locked = lock >= 0 && flock(lock, LOCK_EX | LOCK_NB) == 0;
    for (int tries = 0; lock >= 0 && !locked && errno == EWOULDBLOCK && tries < 20; ++tries) {
      usleep(100 * 1000);
      locked = flock(lock, LOCK_EX | LOCK_NB) == 0;
    }
    if (!locked) {
      log::Error("start_failed", {{"data", dir}, {"reason", "another wreckyard serves this directory"}});
      return kExitFailed;
    }
  }

  // Signals go to one thread that stops the server; every other thread
  // (made after this) has them blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  ReportStore& store = *setup.store;
  store.RequeueClaimed();
  WorkerPool workers(store, setup.processor);

  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // The library listens with a backlog of 5: sixteen clients connecting at
  // once overflow it, and each dropped SYN costs its client a second. The
  // listening socket is noted here and given a deeper queue once bound.
  int listen_fd = -1;
  server.set_socket_options([&listen_fd](int fd) {
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listen_fd = fd;
  });
  server.set_read_timeout(10, 0);
  server.set_write_timeout(10, 0);
  httplib::Server::HandlerWithResponse plain_errors = [](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    res.set_content(std::string(ReasonFor(res.status)) + "\n", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  };
  server.set_error_handler(plain_errors);
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content("server error\n", "text/plain");
  });

  IngestContext ingest;
  ingest.store = &store;
  ingest.config = &setup.config;
  ingest.data_dir = dir;
  ingest.on_received = [&workers] { workers.Wake(); };
  ingest.on_upload = [&workers](bool began) { began ? workers.UploadBegan() : workers.UploadEnded(); };
  // Files of uploads that never became a report; only where this server is
  // the dump store's one writer, since another server's upload in flight
  // looks the same.
  int removed = shared ? 0 : SweepDumpStore(ingest);
  if (removed) log::Info("swept_unfinished_uploads", {{"files", removed}});

  if (port == 0) {
    port = server.bind_to_any_port(host);
    if (port <= 0) {
      log::Error("start_failed", {{"listen", host}, {"reason", "cannot listen"}});
      return kExitFailed;
    }
  } else if (!server.bind_to_port(host, port)) {
    log::Error("start_failed", {{"listen", host + ":" + std::to_string(port)}, {"reason", "cannot listen"}});
    return kExitFailed;
  }
  if (listen_fd >= 0) listen(listen_fd, SOMAXCONN);
  std::string shown_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::string own_url = "http://" + shown_host + ":" + std::to_string(port);
  ingest.base_url = setup.config.public_url.empty() ? own_url : setup.config.public_url;
  SymbolRoutesContext symbol_routes;
  symbol_routes.store = &store;
  symbol_routes.symbols = setup.symbols.get();
  symbol_routes.config = &setup.config;
  symbol_routes.reprocess = [&workers](const std::vector<std::string>& ids) { workers.Reprocess(ids); };
  ingest.other_requests = [&symbol_routes](const httplib::Request& req, httplib::Response& res) {
    return CheckBeforeBody(symbol_routes, req, res);
  };
  RegisterIngestRoutes(server, ingest);
  RegisterOpsRoutes(server, store);
  // Symbol uploads are the large bodies; every other route's limit is
  // checked before its body is read.
  server.set_payload_max_length(
      static_cast<size_t>(std::max(setup.config.max_report_bytes, setup.config.max_symbol_bytes)));
  RegisterSymbolRoutes(server, symbol_routes);
  RegisterWebRoutes(server, store, dir);
  // Symbols stored while no server ran: their reports are still waiting.
  workers.Reprocess(setup.symbols->ReportsWithNewSymbols());

  workers.Start(worker_count);
  std::atomic<bool> stopping{false};
  std::thread stopper([&] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    if (!stopping) log::Info("stopping", {{"signal", signal_number == SIGINT ? "INT" : "TERM"}});
    stopping = true;
    server.stop();
  });
  // Retention: at start and every hour after.
  std::thread retention([&] {
    int64_t next = 0;
    while (!stopping) {
      int64_t now = static_cast<int64_t>(time(nullptr));
      if (now >= next) {
        try {
          int64_t pruned = store.PruneDumps(now - setup.config.retention_days * 86400);
          if (pruned) log::Info("retention", {{"reports_pruned", pruned}, {"retention_days", setup.config.retention_days}});
          if (setup.config.keep_reports_days > 0) {
            int64_t dropped = store.DropReportsBefore(now - setup.config.keep_reports_days * 86400);
            if (dropped) log::Info("retention", {{"reports_dropped", dropped}, {"keep_reports_days", setup.config.keep_reports_days}});
          }
        } catch (const std::exception& e) {
          log::Error("retention_failed", {{"error", e.what()}});
        }
        next = now + 3600;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });

  LogStart(own_url, dir, setup.config);
  std::cout << "wreckyard: serving " << own_url << "/" << std::endl;
  bool served = server.listen_after_bind();
  if (!stopping) {
    stopping = true;
    pthread_kill(stopper.native_handle(), SIGTERM);
  }
  stopper.join();
  retention.join();
  workers.Stop();
  log::Event(served ? log::Level::Info : log::Level::Error, "stopped", {{"clean", served ? "yes" : "no"}});
  return served ? 0 : kExitFailed;
}

}  // namespace wreckyard
