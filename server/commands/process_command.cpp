// wreckyard process: workers only, for as many machines as the queue needs.
#include "commands/commands.h"
#include "commands/server_setup.h"

#include <signal.h>

#include <iostream>

namespace wreckyard {

int RunProcess(const CommandLine& line) {
  std::string dir = DataDir(line, false);
  if (dir.empty()) return kExitUsage;
  ServerSetup setup;
  if (int code = PrepareServer(dir, line.Value("database"), &setup)) return code;
  int worker_count = WorkerCount(line, setup.config.workers);
  if (worker_count < 1) return UsageError("--workers wants a number from 1 to 64");

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  setup.store->RequeueClaimed();
  WorkerPool workers(*setup.store, setup.processor);
  workers.Start(worker_count);
  std::cout << "wreckyard: processing with " << worker_count << " worker(s)" << std::endl;
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  workers.Stop();  // each worker finishes the report it holds
  return 0;
}

}  // namespace wreckyard
