/*
 * Runs one received report through a limited child walk, parses its JSON, asks debuginfod for
 * missing symbols and walks again when something arrived, records symbol states, unpacks
 * compressed debug files, and stores the result with a signature from the current rules.
 * WorkerPool threads loop in Run: each waits in WaitForQuiet until uploads have gone quiet, takes
 * a reprocess id first, and otherwise claims the store's next received report. mutex_ guards
 * stopping_, wakes_, reprocess_, uploads_ and last_upload_, and wake_ is signalled by Wake,
 * Reprocess, UploadEnded and Stop. Stop, also run by the destructor, joins every thread.
 */
#include "report_processor.h"

#include "log.h"
#include "server_metrics.h"
#include "symbol_resolution.h"

#include <algorithm>
#include <chrono>

namespace wreckyard {

namespace {

// One report processed, with its event line and timing.
void ProcessAndRecord(ReportStore& store, const ProcessorSetup& setup, const std::string& crash_id) {
  std::string reason;
  // The time covers the whole of ProcessReport, both walks and any fetching included, and is
  // reported in seconds.
  auto started = std::chrono::steady_clock::now();
  bool ok = ProcessReport(store, setup, crash_id, &reason);
  events::ReportProcessed(crash_id, ok, reason,
                          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

}  // namespace

bool ProcessReport(ReportStore& store, const ProcessorSetup& setup, const std::string& crash_id,
                   std::string* reason) {
  // A report that no longer exists is not marked failed, since there is nothing left to mark.
  std::optional<Report> report = store.FindReport(crash_id);
  if (!report) {
    *reason = "the report is gone";
    return false;
  }
  // Every failure after this point goes through fail, so the store and the caller get the same
  // reason.
  auto fail = [&](const std::string& why) {
    *reason = why;
    store.MarkFailed(crash_id, why);
    return false;
  };
  if (report->dump_path.empty()) return fail("the dump was removed");
  std::vector<std::string> argv = {setup.walker, "walk", setup.data_dir + "/" + report->dump_path};
  for (const std::string& arg : SymbolRootArguments(setup.symbols, setup.debuginfod)) argv.push_back(arg);
  Json::Value processed;
  // The lambda captures argv and processed by reference, so the second walk reuses the arguments
  // and overwrites the first result; it returns "" on success.
  auto walk = [&]() -> std::string {
    ChildResult result = RunLimited(argv, setup.limits);
    if (!result.ok) return result.reason;
    Json::CharReaderBuilder builder;
    // The walker's output is parsed with its nesting capped at 200 levels.
    builder["stackLimit"] = 200;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string error;
    if (!reader->parse(result.output.data(), result.output.data() + result.output.size(), &processed, &error) ||
        !processed.isObject())
      return "the walk's output is not JSON";
    return "";
  };
  std::string problem = walk();
  if (!problem.empty()) return fail(problem);
  // Fetching happens here, never in the child: it sees build ids only.
  std::map<std::string, std::string> failed;
  // The second walk happens only when at least one fetch succeeded; failed is filled either way
  // and passed on below.
  if (setup.debuginfod && FetchMissingSymbols(*setup.debuginfod, processed, &failed)) {
    problem = walk();
    if (!problem.empty()) return fail(problem);
  }
  RecordSymbolStates(setup.symbols, crash_id, failed, &processed);
  if (setup.symbols) UnpackCompressedDebugFiles(*setup.symbols, processed, setup.limits);
  // The signature is taken after RecordSymbolStates, from the final walk's result, under whatever
  // rules Current has just loaded.
  store.MarkProcessed(crash_id, processed, setup.rules.Current()->Signature(processed));
  return true;
}

void WorkerPool::Start(int workers) {
  for (int k = 0; k < workers; ++k) threads_.emplace_back([this] { Run(); });
}

void WorkerPool::Wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Run compares wakes_ with its own snapshot, so a wake that arrives while every worker is busy
    // is not lost.
    ++wakes_;
  }
  wake_.notify_one();
}

void WorkerPool::Reprocess(const std::vector<std::string>& crash_ids) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& id : crash_ids)
      if (std::find(reprocess_.begin(), reprocess_.end(), id) == reprocess_.end()) reprocess_.push_back(id);
    ++wakes_;
  }
  wake_.notify_all();
}

void WorkerPool::UploadBegan() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++uploads_;
}

void WorkerPool::UploadEnded() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    last_upload_ = std::chrono::steady_clock::now();
    // last_upload_ moves on every end, but only the last upload in flight wakes the waiters.
    if (--uploads_ > 0) return;
  }
  wake_.notify_all();
}

bool WorkerPool::WaitForQuiet(std::unique_lock<std::mutex>& lock) {
  // give_up is fixed on entry, so with quiet 50ms and max_hold 10000ms a flood of uploads holds a
  // worker back for at most ten seconds.
  auto give_up = std::chrono::steady_clock::now() + schedule_.max_hold;
  for (;;) {
    if (stopping_) return false;
    auto now = std::chrono::steady_clock::now();
    if (now >= give_up) return true;
    if (uploads_ > 0) {
      // UploadEnded notifies when the count reaches zero; the loop then checks the quiet period.
      wake_.wait_until(lock, give_up);
      continue;
    }
    auto quiet_from = last_upload_ + schedule_.quiet;
    if (now >= quiet_from) return true;
    // A later upload end moves last_upload_ forward, so quiet_from is recomputed on each pass.
    wake_.wait_until(lock, std::min(quiet_from, give_up));
  }
}

void WorkerPool::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined outside the lock; a worker in the middle of a walk finishes it before it sees
  // stopping_.
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

void WorkerPool::Run() {
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!WaitForQuiet(lock)) return;
      // The snapshot is taken before working, so a wake during the walk makes the wait below
      // return at once.
      seen = wakes_;
      if (!reprocess_.empty()) {
        std::string id = reprocess_.front();
        reprocess_.erase(reprocess_.begin());
        // The lock is released before walking so that Wake, uploads and other workers are not
        // blocked for the walk's duration.
        lock.unlock();
        try {
          ProcessAndRecord(store_, setup_, id);
        } catch (const std::exception& e) {
          log::Error("processing_error", {{"crash_id", id}, {"error", e.what()}});
        }
        // Loops without sleeping, so the whole reprocess list drains before the queue is claimed.
        continue;
      }
    }
    std::optional<std::string> crash_id;
    try {
      crash_id = store_.ClaimNextReceived();
      if (crash_id) {
        ProcessAndRecord(store_, setup_, *crash_id);
        continue;
      }
    } catch (const std::exception& e) {
      log::Error("processing_error", {{"crash_id", crash_id ? *crash_id : std::string()}, {"error", e.what()}});
      // Back to the queue at once (or failed, after its attempts) rather
      // than held until the lease runs out.
      if (crash_id) {
        try {
          store_.ReleaseClaim(*crash_id, e.what());
        } catch (const std::exception& again) {
          log::Error("release_failed", {{"crash_id", *crash_id}, {"error", again.what()}});
        }
      }
    }
    // Nothing waiting (or the database unreachable): sleep until a report
    // comes, or a moment, for reports other processes queued.
    std::unique_lock<std::mutex> lock(mutex_);
    // Sleeps at most 500ms; the predicate skips the sleep when a wake came after the snapshot.
    wake_.wait_for(lock, std::chrono::milliseconds(500), [&] { return stopping_ || wakes_ != seen; });
  }
}

}  // namespace wreckyard
