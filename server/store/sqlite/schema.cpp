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
    // 4: the queue's leases (a claim runs out, so a dead worker's report goes
    // back) and reports per day, product, version, channel and signature,
    // kept by triggers so that top crashers and trends read counts, not
    // every report. first_seen and last_seen are recomputed from the
    // signature's index when the report at either end moves away.
    R"sql(
ALTER TABLE reports ADD COLUMN claimed_until INTEGER NOT NULL DEFAULT 0;
ALTER TABLE reports ADD COLUMN claim_owner TEXT NOT NULL DEFAULT '';
ALTER TABLE reports ADD COLUMN attempts INTEGER NOT NULL DEFAULT 0;
DROP INDEX reports_queue;
CREATE INDEX reports_queue ON reports(status, claimed_until, id);
CREATE TABLE signature_counts (
  product TEXT NOT NULL,
  version TEXT NOT NULL,
  day TEXT NOT NULL,
  release_channel TEXT NOT NULL,
  signature TEXT NOT NULL,
  reports INTEGER NOT NULL,
  first_seen INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  PRIMARY KEY (product, version, day, release_channel, signature)
) WITHOUT ROWID;
CREATE INDEX signature_counts_signature ON signature_counts(signature, day);
INSERT INTO signature_counts SELECT product, version, day, release_channel, signature, count(*), min(received_at),
  max(received_at) FROM reports WHERE signature != '' GROUP BY product, version, day, release_channel, signature;
CREATE TRIGGER signature_counts_insert AFTER INSERT ON reports WHEN new.signature != '' BEGIN
  INSERT INTO signature_counts SELECT new.product, new.version, new.day, new.release_channel, new.signature, 1,
    new.received_at, new.received_at WHERE 1
    ON CONFLICT DO UPDATE SET reports = reports + 1, first_seen = min(first_seen, excluded.first_seen),
      last_seen = max(last_seen, excluded.last_seen);
END;
CREATE TRIGGER signature_counts_delete AFTER DELETE ON reports WHEN old.signature != '' BEGIN
  UPDATE signature_counts SET reports = reports - 1 WHERE product = old.product AND version = old.version
    AND day = old.day AND release_channel = old.release_channel AND signature = old.signature;
  DELETE FROM signature_counts WHERE product = old.product AND version = old.version AND day = old.day
    AND release_channel = old.release_channel AND signature = old.signature AND reports <= 0;
  UPDATE signature_counts SET
    first_seen = (SELECT min(received_at) FROM reports r WHERE r.signature = old.signature
      AND r.received_at BETWEEN old.received_at - (old.received_at % 86400 + 86400) % 86400
        AND old.received_at - (old.received_at % 86400 + 86400) % 86400 + 86399
      AND r.product = old.product AND r.version = old.version AND r.release_channel = old.release_channel),
    last_seen = (SELECT max(received_at) FROM reports r WHERE r.signature = old.signature
      AND r.received_at BETWEEN old.received_at - (old.received_at % 86400 + 86400) % 86400
        AND old.received_at - (old.received_at % 86400 + 86400) % 86400 + 86399
      AND r.product = old.product AND r.version = old.version AND r.release_channel = old.release_channel)
  WHERE product = old.product AND version = old.version AND day = old.day AND release_channel = old.release_channel
    AND signature = old.signature AND (first_seen = old.received_at OR last_seen = old.received_at);
END;
CREATE TRIGGER signature_counts_update AFTER UPDATE OF signature, product, version, release_channel, day ON reports
WHEN old.signature != new.signature OR old.product != new.product OR old.version != new.version
  OR old.release_channel != new.release_channel OR old.day != new.day BEGIN
  UPDATE signature_counts SET reports = reports - 1 WHERE old.signature != '' AND product = old.product
    AND version = old.version AND day = old.day AND release_channel = old.release_channel
    AND signature = old.signature;
  DELETE FROM signature_counts WHERE product = old.product AND version = old.version AND day = old.day
    AND release_channel = old.release_channel AND signature = old.signature AND reports <= 0;
  UPDATE signature_counts SET
    first_seen = (SELECT min(received_at) FROM reports r WHERE r.signature = old.signature
      AND r.received_at BETWEEN old.received_at - (old.received_at % 86400 + 86400) % 86400
        AND old.received_at - (old.received_at % 86400 + 86400) % 86400 + 86399
      AND r.product = old.product AND r.version = old.version AND r.release_channel = old.release_channel),
    last_seen = (SELECT max(received_at) FROM reports r WHERE r.signature = old.signature
      AND r.received_at BETWEEN old.received_at - (old.received_at % 86400 + 86400) % 86400
        AND old.received_at - (old.received_at % 86400 + 86400) % 86400 + 86399
      AND r.product = old.product AND r.version = old.version AND r.release_channel = old.release_channel)
  WHERE old.signature != '' AND product = old.product AND version = old.version AND day = old.day
    AND release_channel = old.release_channel AND signature = old.signature
    AND (first_seen = old.received_at OR last_seen = old.received_at);
  INSERT INTO signature_counts SELECT new.product, new.version, new.day, new.release_channel, new.signature, 1,
    new.received_at, new.received_at WHERE new.signature != ''
    ON CONFLICT DO UPDATE SET reports = reports + 1, first_seen = min(first_seen, excluded.first_seen),
      last_seen = max(last_seen, excluded.last_seen);
END;
)sql",
    // 5: the queue hands out the oldest report first, a dead worker's
    // expired claim included, instead of making it wait behind the backlog;
    // the claims held are found without reading the backlog.
    R"sql(
DROP INDEX reports_queue;
CREATE INDEX reports_queue ON reports(status, id);
CREATE INDEX reports_claimed ON reports(claimed_until) WHERE status = 0 AND claimed_until > 0;
)sql",
    // 6: each signature's reports per product and version over the rolling
    // window of the last 30 days (first_day onwards), kept by triggers, so
    // the default top-crashers view reads its top rows off an index instead
    // of adding up every day's counts. The store moves first_day forward
    // (subtracting the days that leave) when the date changes.
    R"sql(
CREATE TABLE window_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  first_day TEXT NOT NULL
);
INSERT INTO window_state VALUES (1, date('now', '-29 days'));
CREATE TABLE window_totals (
  product TEXT NOT NULL,
  version TEXT NOT NULL,
  signature TEXT NOT NULL,
  reports INTEGER NOT NULL,
  PRIMARY KEY (product, version, signature)
) WITHOUT ROWID;
CREATE INDEX window_totals_rank ON window_totals(product, version, reports DESC, signature);
CREATE TABLE window_version_totals (
  product TEXT NOT NULL,
  version TEXT NOT NULL,
  reports INTEGER NOT NULL,
  PRIMARY KEY (product, version)
) WITHOUT ROWID;
INSERT INTO window_totals SELECT product, version, signature, sum(reports) FROM signature_counts
  WHERE day >= (SELECT first_day FROM window_state) GROUP BY product, version, signature;
INSERT INTO window_version_totals SELECT product, version, sum(reports) FROM window_totals GROUP BY product, version;
CREATE TRIGGER window_insert AFTER INSERT ON reports
WHEN new.signature != '' AND new.day >= (SELECT first_day FROM window_state) BEGIN
  INSERT INTO window_totals VALUES (new.product, new.version, new.signature, 1)
    ON CONFLICT DO UPDATE SET reports = reports + 1;
  INSERT INTO window_version_totals VALUES (new.product, new.version, 1)
    ON CONFLICT DO UPDATE SET reports = reports + 1;
END;
CREATE TRIGGER window_delete AFTER DELETE ON reports
WHEN old.signature != '' AND old.day >= (SELECT first_day FROM window_state) BEGIN
  UPDATE window_totals SET reports = reports - 1
    WHERE product = old.product AND version = old.version AND signature = old.signature;
  DELETE FROM window_totals
    WHERE product = old.product AND version = old.version AND signature = old.signature AND reports <= 0;
  UPDATE window_version_totals SET reports = reports - 1 WHERE product = old.product AND version = old.version;
  DELETE FROM window_version_totals WHERE product = old.product AND version = old.version AND reports <= 0;
END;
CREATE TRIGGER window_update AFTER UPDATE OF signature, product, version, day ON reports
WHEN old.signature != new.signature OR old.product != new.product OR old.version != new.version
  OR old.day != new.day BEGIN
  UPDATE window_totals SET reports = reports - 1
    WHERE old.signature != '' AND old.day >= (SELECT first_day FROM window_state)
      AND product = old.product AND version = old.version AND signature = old.signature;
  DELETE FROM window_totals
    WHERE product = old.product AND version = old.version AND signature = old.signature AND reports <= 0;
  UPDATE window_version_totals SET reports = reports - 1
    WHERE old.signature != '' AND old.day >= (SELECT first_day FROM window_state)
      AND product = old.product AND version = old.version;
  DELETE FROM window_version_totals WHERE product = old.product AND version = old.version AND reports <= 0;
  INSERT INTO window_totals SELECT new.product, new.version, new.signature, 1
    WHERE new.signature != '' AND new.day >= (SELECT first_day FROM window_state)
    ON CONFLICT DO UPDATE SET reports = reports + 1;
  INSERT INTO window_version_totals SELECT new.product, new.version, 1
    WHERE new.signature != '' AND new.day >= (SELECT first_day FROM window_state)
    ON CONFLICT DO UPDATE SET reports = reports + 1;
END;
)sql",
};

int64_t UserVersion(Connection& connection) {
  Statement query(connection, "PRAGMA user_version");
  return query.Step() ? query.Int(0) : 0;
}

}  // namespace

// Running it on a database already at the last version does nothing, because the loop's start
// equals the list's size.
void Migrate(Connection& connection) {
  int64_t version = UserVersion(connection);
  // A database written by a later list, e.g. user_version 7 against six migrations here, is
  // rejected before any statement runs, because these migrations cannot describe its tables.
  if (version > static_cast<int64_t>(kMigrations.size()))
    throw Error("the database's schema (version " + std::to_string(version) +
                ") is newer than this wreckyard knows (version " + std::to_string(kMigrations.size()) +
                "); run a newer wreckyard");
  // next is a 0-based index while user_version counts applied migrations, so they coincide: at
  // user_version 4 the loop runs indexes 4 and 5 (migrations 5 and 6) and leaves user_version at
  // 6.
  for (size_t next = static_cast<size_t>(version); next < kMigrations.size(); ++next) {
    // The migration's SQL and the version bump share one transaction; if either Exec throws,
    // Commit is not reached, and user_version still names the last migration that committed.
    Transaction transaction(connection);
    // Each string holds several statements, so Exec must accept a whole script. In migration 4's
    // triggers, old.received_at - (old.received_at % 86400 + 86400) % 86400 is the start of the
    // report's UTC day even for negative times: 90000 gives 86400..172799 and -1 gives -86400..-1.
    // first_seen and last_seen are recomputed from that day's reports only when the removed report
    // sat at either end. Rows whose count falls to 0 are deleted, so the count tables only hold
    // pairs that still have reports. Migration 6 seeds first_day as today minus 29 days, so the
    // window spans 30 days including today.
    connection.Exec(kMigrations[next]);
    // Stores next + 1, the 1-based number of the migration just run, which the next Migrate call
    // reads back as its starting point.
    connection.Exec("PRAGMA user_version = " + std::to_string(next + 1));
    // Committing after each migration keeps earlier steps when a later one fails; the next run
    // resumes at the failed migration.
    transaction.Commit();
  }
}

}  // namespace wreckyard::sqlite
