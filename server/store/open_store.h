// Which store a command works on: SQLite in the data directory by default,
// PostgreSQL when --database names one.
#pragma once

#include "report_store.h"

#include <memory>
#include <string>

namespace wreckyard {

// True when `database` is a libpq URI this program can open ("" is SQLite).
bool IsPostgresUri(const std::string& database);

// Opens (creating or migrating) the store; null with a one-line reason.
std::unique_ptr<ReportStore> OpenStore(const std::string& data_dir, const std::string& database,
                                       std::string* error);

}  // namespace wreckyard
