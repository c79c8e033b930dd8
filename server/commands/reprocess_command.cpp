// wreckyard reprocess and prune: work on the kept dumps outside the server.
#include "commands/commands.h"
#include "commands/server_setup.h"

#include <unistd.h>

#include <ctime>
#include <iostream>

namespace wreckyard {

namespace {

// "YYYY-MM-DD" as the Unix time of that day's start (UTC), or -1.
int64_t ParseDay(const std::string& text) {
  // day starts zeroed, so only the parsed fields count. timegm reads it as UTC, and any character
  // left after the date makes the result -1.
  struct tm day {};
  const char* end = strptime(text.c_str(), "%Y-%m-%d", &day);
  if (!end || *end) return -1;
  return static_cast<int64_t>(timegm(&day));
}

void ShowProgress(bool terminal, size_t done, size_t total, const std::string& crash_id, bool ok,
                  const std::string& reason) {
  // Off a terminal, each report gets a line of its own that names the failure reason; the terminal
  // bar below shows counts only.
  if (!terminal) {
    std::cout << done << "/" << total << " " << crash_id << " " << (ok ? "processed" : "failed: " + reason)
              << std::endl;
    return;
  }
  const int width = 40;
  // The bar has done*40/total characters filled; for example, 5 of 20 fills 20. With a total of 0
  // the bar is shown full.
  int filled = total ? static_cast<int>(done * width / total) : width;
  std::cout << "\r[" << std::string(static_cast<size_t>(filled), '#')
            << std::string(static_cast<size_t>(width - filled), ' ') << "] " << done << "/" << total << std::flush;
  // The bar rewrites one line using \r; the newline after the last report keeps the summary below
  // it.
  if (done == total) std::cout << "\n";
}

}  // namespace

int RunReprocess(const CommandLine& line) {
  ReprocessSelection selection;
  selection.all = line.flags.count("all") > 0;
  selection.signature = line.Value("signature");
  if (line.values.count("since")) {
    selection.since = ParseDay(line.Value("since"));
    if (selection.since < 0) return UsageError("reprocess: --since wants YYYY-MM-DD");
  }
  // The selection is checked before the data directory and store are opened.
  if (!selection.all && selection.signature.empty() && !selection.since)
    return UsageError("reprocess: choose --all, --signature S or --since YYYY-MM-DD");
  std::string dir = DataDir(line, false);
  if (dir.empty()) return kExitUsage;
  ServerSetup setup;
  if (int code = PrepareServer(dir, line.Value("database"), &setup)) return code;

  std::vector<std::string> ids = setup.store->SelectForReprocess(selection);
  bool terminal = isatty(1);
  size_t failed = 0;
  for (size_t k = 0; k < ids.size(); ++k) {
    std::string reason;
    // A failing report is counted and shown but does not stop the run; the exit status stays 0
    // however many fail.
    bool ok = ProcessReport(*setup.store, setup.processor, ids[k], &reason);
    if (!ok) ++failed;
    ShowProgress(terminal, k + 1, ids.size(), ids[k], ok, reason);
  }
  std::cout << "reprocessed " << ids.size() << " report(s), " << failed << " failed" << std::endl;
  return 0;
}

int RunPrune(const CommandLine& line) {
  std::string dir = DataDir(line, false);
  if (dir.empty()) return kExitUsage;
  ServerSetup setup;
  if (int code = PrepareServer(dir, line.Value("database"), &setup)) return code;
  int64_t now = static_cast<int64_t>(time(nullptr));
  // Days become seconds; for example, retention_days 30 gives a cutoff 2,592,000 s before now. The
  // count printed is what PruneDumps returns.
  int64_t cutoff = now - setup.config.retention_days * 86400;
  std::cout << "removed the raw dumps of " << setup.store->PruneDumps(cutoff) << " report(s) older than "
            << setup.config.retention_days << " days" << std::endl;
  // Whole reports are dropped only when keep_reports_days is positive; with 0 or less, this
  // command keeps every report.
  if (setup.config.keep_reports_days > 0)
    std::cout << "removed " << setup.store->DropReportsBefore(now - setup.config.keep_reports_days * 86400)
              << " report(s) older than " << setup.config.keep_reports_days << " days" << std::endl;
  return 0;
}

}  // namespace wreckyard
