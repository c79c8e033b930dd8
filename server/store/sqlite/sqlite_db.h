// Thin RAII wrappers over the SQLite C interface: one connection, one
// prepared statement, one transaction. Errors become exceptions here so that
// the store can turn them into its answers in one place.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace wreckyard::sqlite {

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Connection {
 public:
  // create: make the file if it is missing (only the writer does, so a
  // reader never leaves an empty database where a removed one was).
  explicit Connection(const std::string& path, bool create = true);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* get() const { return db_; }
  void Exec(const std::string& sql);  // statements without results
  int64_t Changes() const { return sqlite3_changes64(db_); }

 private:
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Connection& connection, const std::string& sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binding is 1-based, as in SQLite; each returns *this for chaining.
  Statement& Bind(int index, const std::string& text);
  Statement& Bind(int index, int64_t value);
  Statement& BindNull(int index);

  bool Step();  // true while a row is there; throws on failure
  void Run() { while (Step()) {} }
  void Reset();

  std::string Text(int column) const;
  int64_t Int(int column) const;
  double Real(int column) const { return sqlite3_column_double(stmt_, column); }
  bool IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN IMMEDIATE on construction, ROLLBACK on destruction unless committed,
// so an exception half-way through leaves nothing behind.
class Transaction {
 public:
  explicit Transaction(Connection& connection);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void Commit();

 private:
  Connection& connection_;
  bool open_ = true;
};

}  // namespace wreckyard::sqlite
