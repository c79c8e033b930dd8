/*
 * Implements the libpq wrappers. Connection opens a link from a URI and runs statements, turning
 * any result status other than COMMAND_OK or TUPLES_OK into pg::Error. Result reads cells as text
 * and parses numbers from them. Transaction rolls back on destruction unless Commit ran. A Lease
 * takes the most recently returned idle connection under the pool mutex and replaces it if it is
 * unhealthy. On destruction the Lease puts the connection back only when it is still connected and
 * outside a transaction; otherwise the connection is closed with the Lease.
 */
#include "postgres/pg_db.h"

#include <cstdlib>

namespace wreckyard::pg {

int64_t Result::Changed() const {
  const char* text = PQcmdTuples(result_);
  // Statements with no row count give empty text, which yields 0 rather than being parsed.
  return text && *text ? strtoll(text, nullptr, 10) : 0;
}

std::string Result::Text(int row, int column) const {
  // Copies exactly PQgetlength bytes instead of stopping at the first zero byte.
  return std::string(PQgetvalue(result_, row, column), static_cast<size_t>(PQgetlength(result_, row, column)));
}

int64_t Result::Int(int row, int column) const { return strtoll(PQgetvalue(result_, row, column), nullptr, 10); }

double Result::Real(int row, int column) const { return strtod(PQgetvalue(result_, row, column), nullptr); }

namespace {
// Its notices ("relation exists, skipping") are not the server's output.
void Quiet(void*, const PGresult*) {}
}  // namespace

Connection::Connection(const std::string& uri) : conn_(PQconnectdb(uri.c_str())) {
  if (PQstatus(conn_) != CONNECTION_OK) {
    // A null handle means libpq could not even allocate the connection object.
    std::string message = conn_ ? PQerrorMessage(conn_) : "out of memory";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    // The handle is freed before throwing, because a constructor that throws never runs the
    // destructor.
    PQfinish(conn_);
    conn_ = nullptr;
    throw Error("cannot connect to the database: " + message);
  }
  // The no-op receiver replaces libpq's default, which prints notices to stderr.
  PQsetNoticeReceiver(conn_, Quiet, nullptr);
}

Result Connection::Exec(const std::string& sql, const Params& params) {
  std::vector<const char*> values;
  for (const std::string& value : params.values()) values.push_back(value.c_str());
  // Null types and formats send every parameter as text and let the server infer its type. Result
  // format 0 asks for text results.
  Result result(PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                             nullptr, 0));
  ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    std::string message = PQerrorMessage(conn_);
    while (!message.empty() && message.back() == '\n') message.pop_back();
    // The first 60 characters of the statement are appended so the log shows which one failed.
    throw Error(message + " (in: " + sql.substr(0, 60) + ")");
  }
  return result;
}

void Connection::Script(const std::string& sql) {
  Result result(PQexec(conn_, sql.c_str()));
  ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    std::string message = PQerrorMessage(conn_);
    while (!message.empty() && message.back() == '\n') message.pop_back();
    throw Error(message);
  }
}

Transaction::~Transaction() {
  // Any error from the rollback is ignored; its result is freed at once.
  if (open_) PQclear(PQexec(connection_.get(), "ROLLBACK"));
}

Pool::Lease::Lease(Pool& pool) : pool_(pool) {
  {
    std::lock_guard<std::mutex> lock(pool_.mutex_);
    if (!pool_.idle_.empty()) {
      connection_ = std::move(pool_.idle_.back());
      pool_.idle_.pop_back();
    }
  }
  // A new connection is made outside the lock, so a slow connect does not hold up other borrowers.
  // It throws pg::Error when the database cannot be reached.
  if (!connection_ || !connection_->Healthy()) connection_ = std::make_unique<Connection>(pool_.uri_);
}

Pool::Lease::~Lease() {
  // An unhealthy connection is not returned; the unique_ptr closes it when the lease ends.
  if (!connection_->Healthy()) return;
  std::lock_guard<std::mutex> lock(pool_.mutex_);
  pool_.idle_.push_back(std::move(connection_));
}

}  // namespace wreckyard::pg
