// Makes accepted reports durable in batches, on a thread of its own. For
// every report waiting (its files already fsync'ed and renamed by its
// upload), the directory is fsync'ed once for the batch and then all the
// batch's rows go to the store in one commit. An upload's thread sleeps
// until its own report is done, and is woken once.
#pragma once

#include "report_store.h"

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wreckyard {

class ReportFlusher {
 public:
  // `on_committed` runs on the flusher's thread after each batch that
  // committed a row (it wakes the processing workers once per batch).
  explicit ReportFlusher(std::function<void()> on_committed = nullptr);
  ~ReportFlusher();  // after what is queued is done
  ReportFlusher(const ReportFlusher&) = delete;
  ReportFlusher& operator=(const ReportFlusher&) = delete;

  // Returns once an fsync of `dir` that began after this call succeeded and
  // then `report`'s row was committed (ok), or once either failed.
  ReportStore::AddOutcome Commit(ReportStore& store, const std::string& dir, const NewReport& report);

 private:
  struct Item {
    ReportStore* store;
    const std::string* dir;
    const NewReport* report;
    std::promise<ReportStore::AddOutcome> done;
  };
  void Run();
  void Flush(const std::vector<Item*>& batch);

  std::function<void()> on_committed_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::vector<Item*> queue_;
  bool idle_ = false, stopping_ = false;
  std::thread thread_;  // last: starts once the rest is ready
};

}  // namespace wreckyard
