// Thin RAII wrappers over libpq: a connection, a result, a parameter list
// and a transaction. Errors become exceptions here so that the store turns
// them into its answers in one place. Every value travels as text; the
// server casts it by the column it meets.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace wreckyard::pg {

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Result {
 public:
  explicit Result(PGresult* result) : result_(result) {}
  ~Result() { PQclear(result_); }
  Result(Result&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;

  PGresult* get() const { return result_; }
  int Rows() const { return PQntuples(result_); }
  int64_t Changed() const;  // rows an INSERT, UPDATE or DELETE touched
  std::string Text(int row, int column) const;
  int64_t Int(int row, int column) const;
  double Real(int row, int column) const;
  bool IsNull(int row, int column) const { return PQgetisnull(result_, row, column); }

 private:
  PGresult* result_;
};

// Positional parameters: Add returns the placeholder ("$3") to put in the SQL.
class Params {
 public:
  std::string Add(const std::string& text) {
    values_.push_back(text);
    return "$" + std::to_string(values_.size());
  }
  std::string Add(int64_t value) { return Add(std::to_string(value)) + "::bigint"; }
  const std::vector<std::string>& values() const { return values_; }

 private:
  std::vector<std::string> values_;
};

class Connection {
 public:
  explicit Connection(const std::string& uri);  // throws when it cannot connect
  ~Connection() { PQfinish(conn_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Result Exec(const std::string& sql, const Params& params = Params());
  void Run(const std::string& sql, const Params& params = Params()) { Exec(sql, params); }
  void Script(const std::string& sql);  // several statements, no parameters
  PGconn* get() const { return conn_; }
  // Connected and outside any transaction: fit to lend again.
  bool Healthy() const { return PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE; }

 private:
  PGconn* conn_ = nullptr;
};

// BEGIN on construction, ROLLBACK on destruction unless committed.
class Transaction {
 public:
  explicit Transaction(Connection& connection) : connection_(connection) { connection_.Run("BEGIN"); }
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void Commit() {
    connection_.Run("COMMIT");
    open_ = false;
  }

 private:
  Connection& connection_;
  bool open_ = true;
};

// Connections shared by the server's threads: each call borrows one and
// gives it back, a broken one is dropped and replaced on the next borrow.
class Pool {
 public:
  explicit Pool(std::string uri) : uri_(std::move(uri)) {}

  class Lease {
   public:
    explicit Lease(Pool& pool);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Connection& operator*() { return *connection_; }
    Connection* operator->() { return connection_.get(); }

   private:
    Pool& pool_;
    std::unique_ptr<Connection> connection_;
  };

 private:
  std::string uri_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

}  // namespace wreckyard::pg
