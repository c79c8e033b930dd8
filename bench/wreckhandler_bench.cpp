// Driver of bench/wreckhandler.sh, on the shared library:
//   crash DIR [THREADS [MAPPINGS [HEAP_MIB]]]
//                        a demo-like process (the demo's annotations, one idle
//                        worker, and THREADS more idle threads, MAPPINGS more
//                        mappings and HEAP_MIB MiB of touched heap) prints the
//                        fault's CLOCK_REALTIME in ns, then faults
//   bare HEAP_MIB        the same crash with HEAP_MIB MiB of heap and no
//                        handler installed: the kernel alone ends it
//   wait DIR [THREADS]   the same process, idle: prints "ready", waits for a
//                        line on stdin, then writes one hang dump and prints
//                        its microseconds ("dump <us> <id>")
//   annotate THREADS N [mutex]
//                        THREADS threads each set their own name N times;
//                        prints CPU ns per call (and wall ns per call per
//                        thread); "mutex": the same through one mutex-guarded
//                        table of fixed slots, the plain way to do it
#include "wreckhandler.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

uint64_t Nanoseconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void Install(const char* dir) {
  wh_options options = {};
  options.dump_dir = dir;
  options.product_name = "CrashDemo";
  options.vendor = "DemoVendor";
  options.version = "1.0";
  options.build_id = "20261208000000";
  options.release_channel = "nightly";
  options.server_url = "http://127.0.0.1:8080/submit";
  options.flags = WH_NO_CLIENT;
  if (wh_install(&options) != 0) {
    std::perror("wh_install");
    std::exit(1);
  }
  std::thread([] {
    wh_thread_init();
    for (;;) pause();
  }).detach();
  usleep(20000);
}

// Idle threads and separate mappings (alternating rights, so none merge),
// as a large application has them.
void Grow(int threads, int mappings) {
  for (int i = 0; i < threads; ++i) std::thread([] {
      for (;;) pause();
    }).detach();
  for (int i = 0; i < mappings; ++i)
    mmap(nullptr, 4096, i % 2 != 0 ? PROT_READ : PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  usleep(static_cast<useconds_t>(20000 + threads * 100));
}

// Touched heap, in pieces as an application allocates it: every page is
// backed, so its page tables exist.
void Fill(long mib) {
  constexpr size_t kPiece = size_t(16) << 20;
  for (long done = 0; done < mib; done += 16) {
    void* piece = std::malloc(kPiece);
    if (piece == nullptr) {
      std::perror("malloc");
      std::exit(1);
    }
    std::memset(piece, 1, kPiece);
  }
}

// Either way the process ends without a core file, which would dwarf the
// rest wherever core files are enabled.
void NoCore() {
  struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

void Fault() {
  std::printf("%llu\n", static_cast<unsigned long long>(Nanoseconds(CLOCK_REALTIME)));
  std::fflush(stdout);
  *static_cast<volatile int*>(nullptr) = 1;
}

// The plain alternative: one mutex around a table of fixed slots.
struct MutexTable {
  std::mutex lock;
  char names[WH_MAX_ANNOTATIONS][WH_MAX_NAME_LENGTH + 1];
  char values[WH_MAX_ANNOTATIONS][WH_MAX_VALUE_LENGTH + 1];
  int count = 0;
  void Set(const char* name, const char* value) {
    std::lock_guard<std::mutex> hold(lock);
    int i = 0;
    while (i < count && std::strcmp(names[i], name) != 0) ++i;
    if (i == count) std::strcpy(names[count++], name);
    std::strcpy(values[i], value);
  }
};
MutexTable mutexTable;

int Annotate(int threads, long calls, bool mutex) {
  std::atomic<uint64_t> cpu{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> workers;
  uint64_t start = 0;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      std::string name = "Thread" + std::to_string(t);
      std::vector<std::string> values;
      for (int v = 0; v < 64; ++v) values.push_back("value " + std::to_string(v * 7919));
      ready.fetch_add(1);
      while (ready.load() < threads) {
      }
      uint64_t begin = Nanoseconds(CLOCK_THREAD_CPUTIME_ID);
      for (long i = 0; i < calls; ++i) {
        const char* value = values[static_cast<size_t>(i & 63)].c_str();
        if (mutex) mutexTable.Set(name.c_str(), value);
        else if (wh_set_annotation(name.c_str(), value) != 0) std::abort();
      }
      cpu.fetch_add(Nanoseconds(CLOCK_THREAD_CPUTIME_ID) - begin);
    });
  start = Nanoseconds(CLOCK_MONOTONIC);
  for (auto& w : workers) w.join();
  uint64_t wall = Nanoseconds(CLOCK_MONOTONIC) - start;
  std::printf("cpu_ns_per_call %.1f wall_ns_per_call_per_thread %.1f\n",
              static_cast<double>(cpu.load()) / (static_cast<double>(calls) * threads),
              static_cast<double>(wall) / static_cast<double>(calls));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "crash") == 0) {
    NoCore();
    Install(argv[2]);
    Grow(argc > 3 ? std::atoi(argv[3]) : 0, argc > 4 ? std::atoi(argv[4]) : 0);
    Fill(argc > 5 ? std::atol(argv[5]) : 0);
    Fault();
  }
  if (argc >= 3 && std::strcmp(argv[1], "bare") == 0) {
    NoCore();
    std::thread([] {
      for (;;) pause();
    }).detach();
    usleep(20000);
    Fill(std::atol(argv[2]));
    Fault();
  }
  if (argc >= 3 && std::strcmp(argv[1], "wait") == 0) {
    Install(argv[2]);
    Grow(argc > 3 ? std::atoi(argv[3]) : 0, 0);
    std::printf("ready\n");
    std::fflush(stdout);
    char line[16];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
      char id[37];
      uint64_t begin = Nanoseconds(CLOCK_MONOTONIC);
      int result = wh_write_dump(id, sizeof id);
      uint64_t took = Nanoseconds(CLOCK_MONOTONIC) - begin;
      std::printf("dump %llu %s\n", static_cast<unsigned long long>(took / 1000), result == 0 ? id : "failed");
      std::fflush(stdout);
    }
    return 0;
  }
  if (argc >= 4 && std::strcmp(argv[1], "annotate") == 0) {
    wh_options options = {};
    options.product_name = "Bench";
    options.server_url = "http://127.0.0.1:8080/submit";
    options.flags = WH_NO_CLIENT;
    wh_install(&options);
    return Annotate(std::atoi(argv[2]), std::atol(argv[3]), argc > 4 && std::strcmp(argv[4], "mutex") == 0);
  }
  std::fprintf(stderr, "usage: wreckhandler_bench crash DIR [THREADS [MAPPINGS [HEAP_MIB]]] | bare HEAP_MIB | wait DIR [THREADS] | annotate THREADS N [mutex]\n");
  return 2;
}
