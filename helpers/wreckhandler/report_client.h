// The report client: where it is, what it is started with at a crash, and
// starting it for the pending reports.
#pragma once
#include <string>
#include <vector>

// wreckpost in <library's directory>/../bin, then beside the library (the
// build tree keeps both in bin/), then on PATH; empty when there is none.
std::string FindReportClient();
// The product's crash data directory, by the rule the client uses:
// ORV_WRECKPOST_DATA_DIRECTORY, else $HOME/.<vendor>/<product>/Crash Reports
// lower-cased, without the vendor level when there is no vendor. Empty
// when neither variable is set.
std::string CrashDataDirectory(const std::string& product, const std::string& vendor);
// Starts argv[0] with argv and the current environment, detached: a child
// that exits at once leaves the client to the system, so no zombie stays
// and the application's SIGCHLD handler hears nothing.
bool StartDetached(const std::vector<std::string>& argv);

// Kept for the crash: the client, the variables added to the environment
// (restart vector, automatic submission) and whether to wait for it.
void PrepareReportClient(const std::string& path, const std::vector<std::string>& addedEnvironment, bool wait);
// Crash path: starts the client with the dump's path; false when there is
// no client or it could not be started.
bool StartReportClient(const char* dumpPath);
