// The crash handler: on a fatal signal it writes the minidump and the
// annotation file and starts the report client, using only what was
// prepared beforehand.
#pragma once
#include <string>
#include <vector>

struct CrashPlan {
  std::string dumpPath;
  std::string extraPath;
  // The annotation file's text around the crash time, which is only known
  // at the crash.
  std::string extraBeforeTime;
  std::string extraAfterTime;
  // The crash event file for the application's later use; empty path: none.
  std::string eventPath;
  std::string eventBeforeTime;
  std::string eventAfterTime;
  bool startReporter = false;
  bool waitForReporter = false;
  std::string reporterPath;
  std::vector<std::string> reporterArguments;  // element 0 is the path
  std::vector<std::string> reporterEnvironment;
};

// Keeps the plan, prepares the dump writer and installs the handler on an
// alternate signal stack for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT.
bool InstallCrashHandler(const CrashPlan& plan);
