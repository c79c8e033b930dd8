// What serve and reprocess both need before they start: the data
// directory's configuration, the store, the rules and the walker.
#pragma once

#include "report_processor.h"
#include "server_config.h"
#include "report_store.h"
#include "debuginfod_fetcher.h"
#include "symbol_store.h"

#include <memory>
#include <string>

namespace wreckyard {

struct ServerSetup {
  std::string data_dir;
  ServerConfig config;
  std::string database;  // --database: a postgresql:// URI, or "" for SQLite in data_dir
  std::unique_ptr<ReportStore> store;
  std::unique_ptr<SymbolStore> symbols;
  std::unique_ptr<DebuginfodFetcher> debuginfod;
  ProcessorSetup processor;
};

// Returns 0, or the exit code after printing one line why not.
int PrepareServer(const std::string& data_dir, const std::string& database, ServerSetup* setup);

// The rules in effect: DIR/signature-rules.txt if there is one, else the
// file shipped beside this program.
std::string RulesPath(const std::string& data_dir);

// This program's own path, for the walking child.
std::string SelfPath();

// --listen's HOST:PORT (port 0: any free one); false when it is not that.
bool ParseListen(const std::string& text, std::string* host, int* port);

}  // namespace wreckyard
