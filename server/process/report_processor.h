// Turns a received report into a processed (or failed) one: its dump walked
// in a limited child, its signature from the rules. And the pool of worker
// threads that keeps doing so while the server runs.
#pragma once

#include "debuginfod_fetcher.h"
#include "limited_child.h"
#include "report_store.h"
#include "rules_file.h"
#include "symbol_store.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wreckyard {

struct ProcessorSetup {
  std::string data_dir;
  std::string walker;  // the program run as "WALKER walk DUMP"
  ChildLimits limits;
  RulesFile rules;  // re-read when edited
  SymbolStore* symbols = nullptr;         // files by build id, and the index of module uses
  DebuginfodFetcher* debuginfod = nullptr;  // or null: no fetching
};

// True when processed; false when marked failed (with the reason in *reason).
bool ProcessReport(ReportStore& store, const ProcessorSetup& setup, const std::string& crash_id,
                   std::string* reason);

// Uploads come first: a worker starts a walk only once no upload has been
// in flight for `quiet`, or once the walks have been held back for
// `max_hold` (so a steady flood slows processing down but never stops it).
struct WorkerSchedule {
  std::chrono::milliseconds quiet{50};
  std::chrono::milliseconds max_hold{10000};
};

class WorkerPool {
 public:
  WorkerPool(ReportStore& store, const ProcessorSetup& setup, WorkerSchedule schedule = {})
      : store_(store), setup_(setup), schedule_(schedule) {}
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Start(int workers);
  void Wake();  // a report was received
  // Walks these reports again, before the queue's next ones (new symbols
  // arrived for them).
  void Reprocess(const std::vector<std::string>& crash_ids);
  void UploadBegan();
  void UploadEnded();
  void Stop();  // lets each worker finish its walk

 private:
  void Run();
  // Waits (mutex_ held) until walking may start; false when stopping.
  bool WaitForQuiet(std::unique_lock<std::mutex>& lock);

  ReportStore& store_;
  const ProcessorSetup& setup_;
  const WorkerSchedule schedule_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  uint64_t wakes_ = 0;
  std::vector<std::string> reprocess_;
  int uploads_ = 0;  // in flight
  std::chrono::steady_clock::time_point last_upload_{};
  std::vector<std::thread> threads_;
};

}  // namespace wreckyard
