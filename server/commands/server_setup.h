// What serve and reprocess both need before they start: the data
// directory's configuration, the store, the rules and the walker.
#pragma once

#include "report_processor.h"
#include "server_config.h"
#include "debuginfod_fetcher.h"
#include "symbol_store.h"
#include "sqlite/sqlite_store.h"

#include <memory>
#include <string>

namespace wreckyard {

struct ServerSetup {
  std::string data_dir;
  ServerConfig config;
  std::unique_ptr<SqliteStore> store;
  std::unique_ptr<SymbolStore> symbols;
  std::unique_ptr<DebuginfodFetcher> debuginfod;
  ProcessorSetup processor;
};

// Returns 0, or the exit code after printing one line why not.
int PrepareServer(const std::string& data_dir, ServerSetup* setup);

// The rules in effect: DIR/signature-rules.txt if there is one, else the
// file shipped beside this program.
std::string RulesPath(const std::string& data_dir);

// This program's own path, for the walking child.
std::string SelfPath();

}  // namespace wreckyard
