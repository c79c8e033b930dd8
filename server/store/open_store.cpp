#include "open_store.h"

#include "postgres/pg_store.h"
#include "sqlite/sqlite_store.h"

namespace wreckyard {

bool IsPostgresUri(const std::string& database) {
  // Calling rfind from position 0 can only match at the start, so this is a prefix test.
  return database.rfind("postgresql://", 0) == 0 || database.rfind("postgres://", 0) == 0;
}

std::unique_ptr<ReportStore> OpenStore(const std::string& data_dir, const std::string& database,
                                       std::string* error) {
  if (database.empty()) return SqliteStore::Open(data_dir, error);
  if (!IsPostgresUri(database)) {
    *error = "--database wants a postgresql:// URI";
    return nullptr;
  }
  return PostgresStore::Open(data_dir, database, error);
}

}  // namespace wreckyard
