// The crash handler: at a fatal signal it writes the report with what was
// prepared beforehand, starts the report client, then lets the signal end
// the process through the disposition that was there before.
#pragma once
#include <cstddef>
#include <string>

struct HandlerSetup {
  std::string dumpDir;
  std::string programName;  // for the one line on standard error
  bool startClient = false;
  bool earlierFirst = false;  // WH_EARLIER_HANDLER_FIRST
};

// Prepares the dump writer and installs the handler for SIGSEGV, SIGBUS,
// SIGILL, SIGFPE, SIGABRT and SIGTRAP. 0, or the errno value.
int InstallCrashHandler(const HandlerSetup& setup);
// Puts back the dispositions found at installation.
void UninstallCrashHandler();
// A report of the running process (no client): 0, or EBUSY (a crash or
// another dump is being handled), ERANGE, EIO.
int WriteReportNow(char* id, size_t idSize);
