// The command line: parsing shared by every command, and the commands.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace wreckyard {

// Exit codes: 0 done, 1 the work failed, 2 the command line or the
// configuration is wrong.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

struct CommandLine {
  std::vector<std::string> positional;        // after the command's name
  std::map<std::string, std::string> values;  // --name VALUE
  std::set<std::string> flags;                // --name

  bool Has(const std::string& name) const { return values.count(name) || flags.count(name); }
  std::string Value(const std::string& name, const std::string& fallback = "") const {
    auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
  }
};

// Prints "wreckyard: MESSAGE" on stderr and returns kExitUsage.
int UsageError(const std::string& message);

// The data directory named by --data, created when `create` is set. On
// failure prints the reason and returns "".
std::string DataDir(const CommandLine& line, bool create);

// --workers N (0 to 64), `fallback` when absent, -1 when malformed.
int WorkerCount(const CommandLine& line, int fallback);

int RunServe(const CommandLine& line);
int RunProcess(const CommandLine& line);
int RunReprocess(const CommandLine& line);
int RunTokenAdd(const CommandLine& line);
int RunDelete(const CommandLine& line);
int RunPrune(const CommandLine& line);
int RunWalk(const CommandLine& line);
int RunUploadSymbols(const CommandLine& line);

int RunCommand(int argc, char** argv);

}  // namespace wreckyard
