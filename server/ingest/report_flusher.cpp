/*
 * Each Commit queues a stack-held item and blocks on its future; the single flusher thread takes
 * the whole queue, fsyncs each distinct directory once, sends the items whose directory synced to
 * their store in one AddReports call per store, and fulfils every promise.
 */
#include "report_flusher.h"

#include "durable_file.h"

#include <map>

namespace wreckyard {

ReportFlusher::ReportFlusher(std::function<void()> on_committed)
    : on_committed_(std::move(on_committed)), thread_([this] { Run(); }) {}

ReportFlusher::~ReportFlusher() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_.notify_one();
  thread_.join();
}

ReportStore::AddOutcome ReportFlusher::Commit(ReportStore& store, const std::string& dir, const NewReport& report) {
  // The item may sit on this stack because outcome.get() below waits until the flusher has set its
  // promise.
  Item item{&store, &dir, &report, {}};
  std::future<ReportStore::AddOutcome> outcome = item.done.get_future();
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(&item);
    // The flusher looks at the queue again before it sleeps: a busy one
    // needs no wake-up, an idle one only the first.
    wake = idle_;
    idle_ = false;
  }
  if (wake) work_.notify_one();
  return outcome.get();
}

void ReportFlusher::Run() {
  for (;;) {
    std::vector<Item*> batch;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      while (queue_.empty() && !stopping_) {
        idle_ = true;
        work_.wait(lock);
      }
      idle_ = false;
      // Only an empty queue ends the loop, so items queued before stopping are still flushed.
      if (queue_.empty()) return;
      // Everything queued so far was renamed before this batch's fsyncs start.
      batch.swap(queue_);
    }
    Flush(batch);
  }
}

void ReportFlusher::Flush(const std::vector<Item*>& batch) {
  std::map<std::string, bool> synced;  // usually one directory: today's
  std::map<ReportStore*, std::vector<Item*>> by_store;
  for (Item* item : batch) {
    auto found = synced.find(*item->dir);
    if (found == synced.end()) found = synced.emplace(*item->dir, SyncDirectory(*item->dir)).first;
    // A failed directory sync fails its items at once; they never reach the store.
    if (found->second)
      by_store[item->store].push_back(item);
    else
      item->done.set_value({false, "cannot sync " + *item->dir});
  }
  bool committed = false;
  for (auto& [store, items] : by_store) {
    std::vector<const NewReport*> reports;
    for (Item* item : items) reports.push_back(item->report);
    std::vector<ReportStore::AddOutcome> outcomes;
    try {
      outcomes = store->AddReports(reports);
    } catch (const std::exception& e) {
      // A throw fails every item of this store's group with its message, so each promise is still
      // set.
      outcomes.assign(items.size(), {false, e.what()});
    }
    for (size_t k = 0; k < items.size(); ++k) {
      committed = committed || outcomes[k].ok;
      items[k]->done.set_value(std::move(outcomes[k]));
    }
  }
  if (committed && on_committed_) on_committed_();
}

}  // namespace wreckyard
