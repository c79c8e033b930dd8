/*
 * Turns argv into a CommandLine for one of the commands in kCommands and runs it, and holds the
 * helpers every command shares. RunCommand picks the Spec by the first word, or by the two words
 * of "token add". It sorts each later argument into positionals, values or flags using that Spec's
 * sets, rejects any option the Spec does not list, and checks the positional count before calling
 * the Spec's run function. DataDir, WorkerCount and UsageError are called by the commands
 * themselves; they print problems on stderr, so a command can return its exit status directly.
 */
#include "commands/commands.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace wreckyard {

namespace {

// Printed when the first argument is --help, -h or help. It is also printed when --help appears
// anywhere after the command name, which ends parsing there with exit 0 before any later option is
// checked.
const char kHelp[] = R"(usage: wreckyard COMMAND [OPTIONS] --data DIR

The crash server. DIR holds everything: the database (wreckyard.db), the
dumps (dumps/), and the configuration (wreckyard.conf, written with commented
defaults on first use).

Every command but walk also takes --database postgresql://USER@HOST/DB (a
libpq connection URI): the reports, the queue and the counts then live in
that PostgreSQL database, which any number of serve and process instances on
any machines share; DIR still holds the dumps (a mount every one of them
sees) and the configuration. Without it, SQLite in DIR is the store.

Commands:
  serve --data DIR [--database URI] [--listen HOST:PORT] [--workers N]
      Creates DIR on first use, prints the URL it serves (port 0 picks a free
      one), takes reports at POST /submit and crash pings at /submit/telemetry/,
      walks each dump in a limited child process and removes raw dumps past
      the retention age. Default address 127.0.0.1:8711. On SQLite it runs
      the configured number of workers; on PostgreSQL it runs none unless
      --workers says so, since processing is the job of "process" instances.
  process --data DIR [--database URI] [--workers N] [--listen HOST:PORT]
      Workers only: takes reports off the shared queue (each goes to exactly
      one worker; one whose worker dies goes back after lease_seconds, and
      one that failed 3 times is marked failed) until SIGINT or SIGTERM.
      With --listen it also answers GET /health and GET /metrics there (its
      own processed and failed counts and processing times).
  reprocess --data DIR (--all | --signature S | --since YYYY-MM-DD)
      Walks the kept dumps of the chosen reports again with the current
      signature rules (a progress bar on a terminal, a line per report
      otherwise). Reports whose dump retention removed are left as they are.
  token add NAME --data DIR
      Prints a new access token for NAME once; only its SHA-256 is kept.
      Requests carry it as "Authorization: Bearer TOKEN".
  delete CRASH_ID --data DIR
      Removes a report, its dump and its memory report for good.
  prune --data DIR
      Removes the raw dumps older than the retention age now (serve does it
      every hour); the processed data stays. With keep_reports_days set,
      whole reports older than that go too (on PostgreSQL a day's partition
      at a time).
  upload-symbols (--data DIR | --url URL --token TOKEN) FILE...
      Stores debug files (objcopy --only-keep-debug) or unstripped binaries
      by their build id, into DIR or through a running server (POST
      /api/symbols), and reprocesses the reports that were waiting for them.
      A file already stored is skipped; one without a build id is refused.
  walk DUMP [--rules FILE] [--symbols DIR] [--fetched DIR] [--unpacked DIR]
      Walks one minidump and prints the result as JSON (the child process the
      server runs for every report; useful to see what it sees). DIRs hold
      module files by build id: the symbol store, the debuginfod cache, and
      inflated copies of this machine's compressed debug files.

Exit status: 0 done, 1 the work failed, 2 wrong command line or configuration.
)";

// One row per command. positional is the exact count RunCommand demands, or -1 (upload-symbols)
// for any count, including none. An option is accepted only if it appears in values or flags.
struct Spec {
  const char* name;
  int positional;                  // how many positional arguments it takes
  std::set<std::string> values;    // options with a value
  std::set<std::string> flags;     // options without one
  int (*run)(const CommandLine&);
};

// Names are matched whole, so "token add" is reached only through the rewrite of "token" followed
// by "add". walk alone lacks data and database, so --database given to walk is an unknown option.
const Spec kCommands[] = {
    {"serve", 0, {"data", "database", "listen", "workers"}, {}, RunServe},
    {"process", 0, {"data", "database", "listen", "workers"}, {}, RunProcess},
    {"reprocess", 0, {"data", "database", "signature", "since"}, {"all"}, RunReprocess},
    {"token add", 1, {"data", "database"}, {}, RunTokenAdd},
    {"delete", 1, {"data", "database"}, {}, RunDelete},
    {"prune", 0, {"data", "database"}, {}, RunPrune},
    {"walk", 1, {"rules", "symbols", "fetched", "unpacked"}, {}, RunWalk},
    {"upload-symbols", -1, {"data", "database", "url", "token"}, {}, RunUploadSymbols},
};

}  // namespace

int WorkerCount(const CommandLine& line, int fallback) {
  if (!line.values.count("workers")) return fallback;
  const std::string& text = line.Value("workers");
  // Only one or two decimal digits pass, so signs, spaces and values of 100 or more are malformed.
  // "07" reads as 7, and the cap below leaves 0 to 64.
  if (text.empty() || text.size() > 2 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
  int count = atoi(text.c_str());
  return count <= 64 ? count : -1;
}

int UsageError(const std::string& message) {
  std::cerr << "wreckyard: " << message << "\n";
  return kExitUsage;
}

std::string DataDir(const CommandLine& line, bool create) {
  std::string dir = line.Value("data");
  if (dir.empty()) {
    UsageError("--data DIR is required");
    return "";
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  struct stat info {};
  if (stat(dir.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return dir;
    UsageError(dir + " is not a directory");
    return "";
  }
  if (!create) {
    UsageError("no data directory " + dir + " (serve creates it)");
    return "";
  }
  // Only one level is made, so mkdir fails when the parent is missing. That failure returns "",
  // which callers turn into exit 2.
  if (mkdir(dir.c_str(), 0700) != 0) {
    UsageError("cannot create " + dir + ": " + strerror(errno));
    return "";
  }
  return dir;
}

int RunCommand(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return UsageError("no command (see wreckyard --help)");
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    std::cout << kHelp;
    return 0;
  }
  std::string name = args[0];
  size_t next = 1;
  // The second word is consumed here so the option loop starts after it. For example, "token add
  // ci --data d" leaves "ci" as the one positional.
  if (name == "token") {
    if (args.size() < 2 || args[1] != "add") return UsageError("token: the only subcommand is \"add NAME\"");
    name = "token add";
    next = 2;
  }
  const Spec* spec = nullptr;
  for (const Spec& candidate : kCommands)
    if (name == candidate.name) spec = &candidate;
  if (!spec) return UsageError("unknown command \"" + name + "\" (see wreckyard --help)");

  CommandLine line;
  for (; next < args.size(); ++next) {
    const std::string& arg = args[next];
    if (arg == "--help") {
      std::cout << kHelp;
      return 0;
    }
    // Anything not starting with "--", and a bare "--", is positional. Single-dash words such as
    // -h count as positionals too.
    if (arg.rfind("--", 0) != 0 || arg == "--") {
      line.positional.push_back(arg);
      continue;
    }
    std::string option = arg.substr(2), value;
    size_t equals = option.find('=');
    bool inline_value = equals != std::string::npos;
    if (inline_value) {
      value = option.substr(equals + 1);
      option.resize(equals);
    }
    // A flag takes no value, so "--all=x" falls through to the values set and, not being there, is
    // an unknown option.
    if (spec->flags.count(option) && !inline_value) {
      line.flags.insert(option);
    } else if (spec->values.count(option)) {
      if (!inline_value) {
        if (next + 1 >= args.size()) return UsageError(name + ": --" + option + " needs a value");
        // The next argument is taken as the value even when it starts with "--". A repeated option
        // keeps its last value.
        value = args[++next];
      }
      line.values[option] = value;
    } else {
      return UsageError(name + ": unknown option --" + option);
    }
  }
  if (spec->positional >= 0 && static_cast<int>(line.positional.size()) != spec->positional)
    return UsageError(name + ": expected " + std::to_string(spec->positional) + " argument(s), got " +
                      std::to_string(line.positional.size()));
  return spec->run(line);
}

}  // namespace wreckyard
