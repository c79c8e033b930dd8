// Group commit for directory fsyncs: an fsync of a directory makes durable
// every rename done in it before the fsync started, so threads that wait at
// the same time share one.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace wreckyard {

class DirectorySync {
 public:
  // Returns once an fsync of `dir` that began after this call has succeeded
  // (true) or failed (false).
  bool Sync(const std::string& dir);

 private:
  struct Waiter {
    const std::string* dir;
    bool done = false, ok = false;
  };
  std::mutex mutex_;
  std::condition_variable synced_;
  std::vector<Waiter*> queued_;
  bool syncing_ = false;
};

}  // namespace wreckyard
