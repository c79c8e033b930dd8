/*
 * Wraps the SQLite C calls so that each failure becomes an Error carrying SQLite's own message. A
 * Connection owns the handle, and Statements prepared on it borrow that handle for their error
 * text. A Transaction issues BEGIN IMMEDIATE and rolls back in its destructor unless Commit
 * succeeded. A Statement is used by binding parameters, calling Step until it returns false,
 * reading columns while a row is current, and calling Reset before binding the next set.
 */
#include "sqlite/sqlite_db.h"

namespace wreckyard::sqlite {

namespace {
// A null handle means open could not even allocate one, so there is no message to ask for.
[[noreturn]] void Fail(sqlite3* db, const std::string& what) {
  throw Error(what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}
}  // namespace

Connection::Connection(const std::string& path, bool create) {
  int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
  // A failed open can still leave a handle; its message is read before it is closed.
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw Error("cannot open " + path + ": " + message);
  }
  // Writers from another process (a reprocess run beside the server) wait
  // rather than fail at once.
  sqlite3_busy_timeout(db_, 30000);
  sqlite3_extended_result_codes(db_, 1);
}

Connection::~Connection() { sqlite3_close(db_); }

void Connection::Exec(const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    // The SQL is cut to its first 60 characters so a long statement does not swamp the message.
    throw Error(text + " (in: " + sql.substr(0, 60) + ")");
  }
}

Statement::Statement(Connection& connection, const std::string& sql) : db_(connection.get()) {
  if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK)
    Fail(db_, "prepare");
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::Bind(int index, const std::string& text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's string may be gone before Step
  // runs.
  if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    Fail(db_, "bind");
  return *this;
}

Statement& Statement::Bind(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) Fail(db_, "bind");
  return *this;
}

Statement& Statement::BindNull(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) Fail(db_, "bind");
  return *this;
}

bool Statement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Fail(db_, "step");
}

void Statement::Reset() {
  sqlite3_reset(stmt_);
  // Cleared bindings read as NULL, so a parameter left unbound on the next row cannot carry the
  // previous row's value.
  sqlite3_clear_bindings(stmt_);
}

std::string Statement::Text(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  // A NULL column comes back as an empty string; IsNull is the way to tell the two apart.
  if (!text) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

int64_t Statement::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

Transaction::Transaction(Connection& connection) : connection_(connection) { connection_.Exec("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
  // Any error here is ignored, since a destructor cannot throw.
  if (open_) sqlite3_exec(connection_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::Commit() {
  // If COMMIT throws, open_ stays true and the destructor rolls back.
  connection_.Exec("COMMIT");
  open_ = false;
}

}  // namespace wreckyard::sqlite
