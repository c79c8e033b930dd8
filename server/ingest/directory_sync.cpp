/*
 * Callers queue a waiter and block; a thread finding no fsync running leads, syncs each distinct
 * queued directory once with the mutex released, marks the batch done and wakes all.
 */
#include "directory_sync.h"

#include "durable_file.h"

#include <map>

namespace wreckyard {

bool DirectorySync::Sync(const std::string& dir) {
  // Stack-held: the leader writes it before setting done, which this call waits for.
  Waiter self{&dir};
  std::unique_lock<std::mutex> lock(mutex_);
  queued_.push_back(&self);
  while (!self.done) {
    if (syncing_) {
      synced_.wait(lock);
      continue;
    }
    // Lead: everyone queued so far arrived before these fsyncs start.
    syncing_ = true;
    std::vector<Waiter*> batch;
    batch.swap(queued_);
    lock.unlock();
    std::map<std::string, bool> results;  // usually one directory: today's
    for (Waiter* waiter : batch)
      if (!results.count(*waiter->dir)) results[*waiter->dir] = SyncDirectory(*waiter->dir);
    lock.lock();
    for (Waiter* waiter : batch) {
      waiter->ok = results[*waiter->dir];
      waiter->done = true;
    }
    syncing_ = false;
    synced_.notify_all();
  }
  return self.ok;
}

}  // namespace wreckyard
