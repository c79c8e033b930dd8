// wreckyard serve: ingest, processing, retention and the pages.
#include "commands/commands.h"
#include "commands/server_setup.h"
#include "ingest_routes.h"
#include "web_routes.h"

#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <iostream>

namespace wreckyard {

namespace {

bool ParseListen(const std::string& text, std::string* host, int* port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  *host = text.substr(0, colon);
  std::string digits = text.substr(colon + 1);
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  *port = atoi(digits.c_str());
  return *port <= 65535;
}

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

}  // namespace

int RunServe(const CommandLine& line) {
  std::string host = "127.0.0.1";
  int port = 8711;
  if (line.values.count("listen") && !ParseListen(line.Value("listen"), &host, &port))
    return UsageError("--listen wants HOST:PORT, e.g. 127.0.0.1:8711");
  std::string dir = DataDir(line, true);
  if (dir.empty()) return kExitUsage;
  ServerSetup setup;
  if (int code = PrepareServer(dir, &setup)) return code;

  // One server per data directory: two would claim each other's reports.
  // A server killed a moment ago may leave a walk child that has not yet
  // reached exec holding the lock: wait a little before calling it taken.
  int lock = open((dir + "/wreckyard.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  bool locked = lock >= 0 && flock(lock, LOCK_EX | LOCK_NB) == 0;
  for (int tries = 0; lock >= 0 && !locked && errno == EWOULDBLOCK && tries < 20; ++tries) {
    usleep(100 * 1000);
    locked = flock(lock, LOCK_EX | LOCK_NB) == 0;
  }
  if (!locked) {
    std::cerr << "wreckyard: another wreckyard serves " << dir << "\n";
    return kExitFailed;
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
  int removed = SweepDumpStore(ingest);
  if (removed) std::cerr << "wreckyard: removed " << removed << " unfinished upload file(s)\n";

  if (port == 0) {
    port = server.bind_to_any_port(host);
    if (port <= 0) {
      std::cerr << "wreckyard: cannot listen on " << host << "\n";
      return kExitFailed;
    }
  } else if (!server.bind_to_port(host, port)) {
    std::cerr << "wreckyard: cannot listen on " << host << ":" << port << "\n";
    return kExitFailed;
  }
  if (listen_fd >= 0) listen(listen_fd, SOMAXCONN);
  std::string shown_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  ingest.base_url = "http://" + shown_host + ":" + std::to_string(port);
  RegisterIngestRoutes(server, ingest);
  RegisterWebRoutes(server, store, dir);

  workers.Start(setup.config.workers);
  std::atomic<bool> stopping{false};
  std::thread stopper([&] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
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
          if (pruned) std::cerr << "wreckyard: removed the raw dumps of " << pruned << " old report(s)\n";
        } catch (const std::exception& e) {
          std::cerr << "wreckyard: retention: " << e.what() << "\n";
        }
        next = now + 3600;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });

  std::cout << "wreckyard: serving " << ingest.base_url << "/" << std::endl;
  bool served = server.listen_after_bind();
  if (!stopping) {
    stopping = true;
    pthread_kill(stopper.native_handle(), SIGTERM);
  }
  stopper.join();
  retention.join();
  workers.Stop();
  return served ? 0 : kExitFailed;
}

}  // namespace wreckyard
