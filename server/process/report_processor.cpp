#include "report_processor.h"

#include <algorithm>
#include <chrono>
#include <iostream>

namespace wreckyard {

bool ProcessReport(ReportStore& store, const ProcessorSetup& setup, const std::string& crash_id,
                   std::string* reason) {
  std::optional<Report> report = store.FindReport(crash_id);
  if (!report) {
    *reason = "the report is gone";
    return false;
  }
  auto fail = [&](const std::string& why) {
    *reason = why;
    store.MarkFailed(crash_id, why);
    return false;
  };
  if (report->dump_path.empty()) return fail("the dump was removed");
  ChildResult walk = RunLimited({setup.walker, "walk", setup.data_dir + "/" + report->dump_path}, setup.limits);
  if (!walk.ok) return fail(walk.reason);
  Json::Value processed;
  Json::CharReaderBuilder builder;
  builder["stackLimit"] = 200;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string error;
  if (!reader->parse(walk.output.data(), walk.output.data() + walk.output.size(), &processed, &error) ||
      !processed.isObject())
    return fail("the walk's output is not JSON");
  store.MarkProcessed(crash_id, processed, setup.rules.Current()->Signature(processed));
  return true;
}

void WorkerPool::Start(int workers) {
  for (int k = 0; k < workers; ++k) threads_.emplace_back([this] { Run(); });
}

void WorkerPool::Wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++wakes_;
  }
  wake_.notify_one();
}

void WorkerPool::UploadBegan() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++uploads_;
}

void WorkerPool::UploadEnded() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    last_upload_ = std::chrono::steady_clock::now();
    if (--uploads_ > 0) return;
  }
  wake_.notify_all();
}

bool WorkerPool::WaitForQuiet(std::unique_lock<std::mutex>& lock) {
  auto give_up = std::chrono::steady_clock::now() + schedule_.max_hold;
  for (;;) {
    if (stopping_) return false;
    auto now = std::chrono::steady_clock::now();
    if (now >= give_up) return true;
    if (uploads_ > 0) {
      wake_.wait_until(lock, give_up);
      continue;
    }
    auto quiet_from = last_upload_ + schedule_.quiet;
    if (now >= quiet_from) return true;
    wake_.wait_until(lock, std::min(quiet_from, give_up));
  }
}

void WorkerPool::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

void WorkerPool::Run() {
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!WaitForQuiet(lock)) return;
      seen = wakes_;
    }
    std::optional<std::string> crash_id;
    try {
      crash_id = store_.ClaimNextReceived();
      if (crash_id) {
        std::string reason;
        ProcessReport(store_, setup_, *crash_id, &reason);
        continue;
      }
    } catch (const std::exception& e) {
      // The report stays claimed and is taken again at the next start.
      std::cerr << "wreckyard: processing " << (crash_id ? *crash_id : std::string("the queue")) << ": " << e.what()
                << "\n";
    }
    // Nothing waiting: sleep until a report comes (or a while, for reports
    // another process queued).
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, std::chrono::seconds(2), [&] { return stopping_ || wakes_ != seen; });
  }
}

}  // namespace wreckyard
