#include "sqlite/schema.h"

#include <string>
#include <vector>

namespace wreckyard::sqlite {

namespace {

// Migration N (1-based) takes a database from user_version N-1 to N. Never
// edit one that has shipped; append a new one.
const std::vector<const char*> kMigrations = {
    // 1: reports, their processing queue, crash pings and access tokens.
    R"sql(
CREATE TABLE reports (
  id INTEGER PRIMARY KEY,
  crash_id TEXT NOT NULL UNIQUE,
  product TEXT NOT NULL DEFAULT '',
  version TEXT NOT NULL DEFAULT '',
  build_id TEXT NOT NULL DEFAULT '',
  release_channel TEXT NOT NULL DEFAULT '',
  received_at INTEGER NOT NULL,
  day TEXT NOT NULL,
  annotations TEXT NOT NULL,
  comment TEXT NOT NULL DEFAULT '',
  email TEXT NOT NULL DEFAULT '',
  dump_path TEXT NOT NULL DEFAULT '',
  dump_size INTEGER NOT NULL DEFAULT 0,
  memory_report_path TEXT NOT NULL DEFAULT '',
  ping_id TEXT NOT NULL DEFAULT '',
  status INTEGER NOT NULL DEFAULT 0,
  claimed INTEGER NOT NULL DEFAULT 0,
  failure_reason TEXT NOT NULL DEFAULT '',
  signature TEXT NOT NULL DEFAULT '',
  processed TEXT,
  processed_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX reports_queue ON reports(status, claimed, id);
CREATE INDEX reports_signature ON reports(signature, received_at, version, product, release_channel, build_id);
CREATE INDEX reports_received ON reports(received_at);
CREATE INDEX reports_product ON reports(product, version, received_at);
CREATE TABLE pings (
  ping_id TEXT PRIMARY KEY,
  received_at INTEGER NOT NULL,
  document TEXT NOT NULL
);
CREATE TABLE tokens (
  name TEXT NOT NULL UNIQUE,
  hash TEXT PRIMARY KEY,
  created_at INTEGER NOT NULL
);
)sql",
    // 2: crash pings found by the hash of the dump they were sent for.
    R"sql(
ALTER TABLE reports ADD COLUMN dump_sha256 TEXT NOT NULL DEFAULT '';
ALTER TABLE pings ADD COLUMN dump_sha256 TEXT NOT NULL DEFAULT '';
CREATE INDEX pings_dump ON pings(dump_sha256) WHERE dump_sha256 != '';
)sql",
    // 3: reports per product and version, kept by triggers in the writing
    // transaction itself, so the pages need not count every report.
    R"sql(
CREATE TABLE product_versions (
  product TEXT NOT NULL,
  version TEXT NOT NULL,
  reports INTEGER NOT NULL,
  PRIMARY KEY (product, version)
) WITHOUT ROWID;
INSERT INTO product_versions SELECT product, version, count(*) FROM reports GROUP BY product, version;
CREATE TRIGGER reports_count_insert AFTER INSERT ON reports BEGIN
  INSERT INTO product_versions VALUES (new.product, new.version, 1)
    ON CONFLICT (product, version) DO UPDATE SET reports = reports + 1;
END;
CREATE TRIGGER reports_count_delete AFTER DELETE ON reports BEGIN
  UPDATE product_versions SET reports = reports - 1 WHERE product = old.product AND version = old.version;
  DELETE FROM product_versions WHERE product = old.product AND version = old.version AND reports <= 0;
END;
CREATE TRIGGER reports_count_update AFTER UPDATE OF product, version ON reports BEGIN
  UPDATE product_versions SET reports = reports - 1 WHERE product = old.product AND version = old.version;
  DELETE FROM product_versions WHERE product = old.product AND version = old.version AND reports <= 0;
  INSERT INTO product_versions VALUES (new.product, new.version, 1)
    ON CONFLICT (product, version) DO UPDATE SET reports = reports + 1;
END;
)sql",
};

int64_t UserVersion(Connection& connection) {
  Statement query(connection, "PRAGMA user_version");
  return query.Step() ? query.Int(0) : 0;
}

}  // namespace

void Migrate(Connection& connection) {
  int64_t version = UserVersion(connection);
  if (version > static_cast<int64_t>(kMigrations.size()))
    throw Error("database schema " + std::to_string(version) + " is newer than this program knows (" +
                std::to_string(kMigrations.size()) + ")");
  for (size_t next = static_cast<size_t>(version); next < kMigrations.size(); ++next) {
    Transaction transaction(connection);
    connection.Exec(kMigrations[next]);
    connection.Exec("PRAGMA user_version = " + std::to_string(next + 1));
    transaction.Commit();
  }
}

}  // namespace wreckyard::sqlite
