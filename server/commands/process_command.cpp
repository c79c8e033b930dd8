// wreckyard process: workers only, for as many machines as the queue needs.
#include "commands/commands.h"
#include "commands/server_setup.h"
#include "log.h"
#include "ops_routes.h"

#include <signal.h>

#include <iostream>
#include <memory>
#include <thread>

namespace wreckyard {

int RunProcess(const CommandLine& line) {
  std::string host;
  int port = -1;
  // --listen is checked before the data directory and store, so a malformed address fails at once.
  // Without --listen, port stays -1 and no ops server starts.
  if (line.values.count("listen") && !ParseListen(line.Value("listen"), &host, &port))
    return UsageError("--listen wants HOST:PORT, e.g. 127.0.0.1:8712");
  std::string dir = DataDir(line, false);
  if (dir.empty()) return kExitUsage;
  ServerSetup setup;
  if (int code = PrepareServer(dir, line.Value("database"), &setup)) return code;
  int worker_count = WorkerCount(line, setup.config.workers);
  // The fallback is the configured worker count; a count of 0 or a malformed value is refused
  // here.
  if (worker_count < 1) return UsageError("--workers wants a number from 1 to 64");

  // SIGINT and SIGTERM are blocked before any thread exists. Every thread created below inherits
  // the mask, so only the sigwait further down receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // With SIGPIPE ignored, a write to a peer that closed its connection fails with an error instead
  // of ending the process.
  signal(SIGPIPE, SIG_IGN);

  // The workers' own /health and /metrics: what they processed shows
  // nowhere else when they run on machines of their own.
  std::unique_ptr<httplib::Server> ops;
  std::string ops_url;
  if (port >= 0) {
    ops = std::make_unique<httplib::Server>();
    ops->new_task_queue = [] { return new httplib::ThreadPool(2); };
    RegisterOpsRoutes(*ops, *setup.store);
    // Port 0 lets the system pick a port and returns it; either kind of failure leaves port at or
    // below 0.
    if (port == 0) port = ops->bind_to_any_port(host);
    else if (!ops->bind_to_port(host, port)) port = -1;
    if (port <= 0) {
      log::Error("start_failed", {{"listen", line.Value("listen")}, {"reason", "cannot listen"}});
      return kExitFailed;
    }
    ops_url = "http://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
              std::to_string(port) + "/";
  }
  std::thread ops_thread;
  if (ops) ops_thread = std::thread([&ops] { ops->listen_after_bind(); });

  setup.store->RequeueClaimed();
  WorkerPool workers(*setup.store, setup.processor);
  workers.Start(worker_count);
  std::cout << "wreckyard: processing with " << worker_count << " worker(s)" << std::endl;
  if (ops) std::cout << "wreckyard: health and metrics at " << ops_url << std::endl;
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  // The ops server is stopped only after this, so /health and /metrics keep answering while
  // workers drain.
  workers.Stop();  // each worker finishes the report it holds
  if (ops) {
    ops->stop();
    ops_thread.join();
  }
  return 0;
}

}  // namespace wreckyard
