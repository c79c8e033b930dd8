#include "worker_thread.h"

#include "wreckhandler.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <csignal>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__clang__)
#define WORKER_LINK __attribute__((noinline))
#else
#define WORKER_LINK __attribute__((noipa))
#endif

namespace {
std::atomic<long> workerTid{0};

// True once the thread sleeps in the kernel ("S" in its stat line).
bool IsSleeping(long tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%ld/stat", tid);
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return false;
  char line[512] = {};
  bool sleeping = false;
  if (std::fgets(line, sizeof line, f) != nullptr) {
    // The state follows the command name, which ends with the last ')'.
    char* close = nullptr;
    for (char* p = line; *p != '\0'; ++p)
      if (*p == ')') close = p;
    sleeping = close != nullptr && close[1] == ' ' && close[2] == 'S';
  }
  std::fclose(f);
  return sleeping;
}
}  // namespace

extern "C" {

WORKER_LINK void CrashDemoWorkerWait() {
  workerTid.store(syscall(SYS_gettid));
  for (;;) pause();
}

WORKER_LINK void* CrashDemoWorkerLoop(void*) {
  // Alternate stacks are per thread: the worker needs its own for the
  // crash handler to run should it be the one to crash.
  wh_thread_init();
  CrashDemoWorkerWait();
  asm volatile("" ::: "memory");
  return nullptr;
}

}  // extern "C"

bool StartIdleWorker() {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, CrashDemoWorkerLoop, nullptr) != 0) return false;
  pthread_detach(thread);
  // Crash only once the worker is idle, so that every dump shows it in the
  // same place. Bounded: a slow machine gets a dump with a busier worker.
  for (int i = 0; i < 5000; ++i) {
    long tid = workerTid.load();
    if (tid != 0 && IsSleeping(tid)) return true;
    struct timespec pauseTime = {0, 1000000};
    nanosleep(&pauseTime, nullptr);
  }
  return true;
}
