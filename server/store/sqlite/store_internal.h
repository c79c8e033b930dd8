// What the store's writing and reading halves share.
#pragma once

#include "sqlite/sqlite_store.h"

#include <string>
#include <variant>
#include <vector>

namespace wreckyard {

// A read connection borrowed from the pool for one call.
class SqliteStore::ReadLease {
 public:
  explicit ReadLease(SqliteStore& store);
  ~ReadLease();
  ReadLease(const ReadLease&) = delete;
  ReadLease& operator=(const ReadLease&) = delete;
  sqlite::Connection& operator*() { return *connection_; }

 private:
  SqliteStore& store_;
  std::unique_ptr<sqlite::Connection> connection_;
};

namespace sqlite {

// A WHERE clause built from optional conditions, with its arguments.
class Where {
 public:
  using Arg = std::variant<std::string, int64_t>;
  Where& Add(const std::string& condition) {
    sql_ += (sql_.empty() ? " WHERE " : " AND ") + condition;
    return *this;
  }
  Where& Add(const std::string& condition, Arg arg) {
    Add(condition);
    args_.push_back(std::move(arg));
    return *this;
  }
  Where& AddFilter(const CrashFilter& filter);      // on received_at
  Where& AddDayFilter(const CrashFilter& filter);   // on day, for the per-day counts
  const std::string& sql() const { return sql_; }
  // Binds the arguments from 1 on; returns the next free index.
  int BindTo(Statement& statement) const;

 private:
  std::string sql_;
  std::vector<Arg> args_;
};

// A LIKE pattern that matches `text` anywhere, with '\' as escape.
std::string ContainsPattern(const std::string& text);

}  // namespace sqlite
}  // namespace wreckyard
