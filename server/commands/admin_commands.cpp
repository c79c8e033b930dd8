// Commands that only touch the store: tokens, deletion, retention.
#include "commands/commands.h"
#include "hex.h"
#include "open_store.h"
#include "token_hash.h"

#include <openssl/rand.h>

#include <iostream>

namespace wreckyard {

namespace {

// The store, or null with *code the exit code after one line why not: a
// --database that is no URI of ours is a command-line error.
std::unique_ptr<ReportStore> OpenFor(const CommandLine& line, const std::string& dir, int* code) {
  const std::string& database = line.Value("database");
  // An empty --database means SQLite in dir. Anything else must pass IsPostgresUri, and a miss is
  // a usage error (exit 2) rather than a failure (exit 1).
  if (!database.empty() && !IsPostgresUri(database)) {
    *code = UsageError("--database wants a postgresql:// URI (without it, SQLite in --data is the store)");
    return nullptr;
  }
  std::string error;
  std::unique_ptr<ReportStore> store = OpenStore(dir, database, &error);
  if (!store) {
    std::cerr << "wreckyard: " << error << "\n";
    *code = kExitFailed;
  }
  return store;
}

}  // namespace

int RunTokenAdd(const CommandLine& line) {
  std::string dir = DataDir(line, true);
  if (dir.empty()) return kExitUsage;
  // positional[0] exists because RunCommand demands exactly one positional for "token add", but it
  // may be an empty string.
  const std::string& name = line.positional[0];
  if (name.empty()) return UsageError("token add: the name is empty");
  unsigned char random[24];
  // The random bytes are drawn before the store is opened, so no store is touched when RAND_bytes
  // fails.
  if (RAND_bytes(random, sizeof random) != 1) {
    std::cerr << "wreckyard: no random bytes for a token\n";
    return kExitFailed;
  }
  std::string token = "wy_" + LowerHex(random, sizeof random);
  int code = 0;
  std::unique_ptr<ReportStore> store = OpenFor(line, dir, &code);
  if (!store) return code;
  std::string error;
  // Only HashToken's result reaches the store; the plain token exists only in this process and on
  // stdout below.
  if (!store->AddToken(name, HashToken(token), &error)) {
    std::cerr << "wreckyard: " << error << "\n";
    return kExitFailed;
  }
  // The token alone goes to stdout and the notice to stderr, so redirecting stdout captures just
  // the token.
  std::cout << token << "\n";
  std::cerr << "wreckyard: token \"" << name << "\" added; it is shown only this once\n";
  return 0;
}

int RunDelete(const CommandLine& line) {
  std::string dir = DataDir(line, false);
  if (dir.empty()) return kExitUsage;
  int code = 0;
  std::unique_ptr<ReportStore> store = OpenFor(line, dir, &code);
  if (!store) return code;
  // A false return from DeleteReport is reported as no such report, with exit 1.
  if (!store->DeleteReport(line.positional[0])) {
    std::cerr << "wreckyard: no report " << line.positional[0] << "\n";
    return kExitFailed;
  }
  std::cout << "deleted " << line.positional[0] << "\n";
  return 0;
}

}  // namespace wreckyard
