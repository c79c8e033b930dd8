#include "postgres/pg_schema.h"

#include <string>
#include <vector>

namespace wreckyard::pg {

namespace {

// Migration N (1-based) takes the database from version N-1 to N. Never
// edit one that has shipped; append a new one.
const std::vector<const char*> kMigrations = {
    // 1: reports and their queue (a claim is a lease), crash pings, access
    // tokens, and the counts the pages read, kept by a trigger in the
    // writing transaction itself.
    R"sql(
CREATE TABLE reports (
  id bigserial PRIMARY KEY,
  crash_id text NOT NULL UNIQUE,
  product text NOT NULL DEFAULT '',
  version text NOT NULL DEFAULT '',
  build_id text NOT NULL DEFAULT '',
  release_channel text NOT NULL DEFAULT '',
  received_at bigint NOT NULL,
  day date NOT NULL,
  annotations text NOT NULL,
  comment text NOT NULL DEFAULT '',
  email text NOT NULL DEFAULT '',
  dump_path text NOT NULL DEFAULT '',
  dump_size bigint NOT NULL DEFAULT 0,
  memory_report_path text NOT NULL DEFAULT '',
  ping_id text NOT NULL DEFAULT '',
  dump_sha256 text NOT NULL DEFAULT '',
  status smallint NOT NULL DEFAULT 0,
  claimed_until bigint NOT NULL DEFAULT 0,
  claim_owner text NOT NULL DEFAULT '',
  attempts integer NOT NULL DEFAULT 0,
  failure_reason text NOT NULL DEFAULT '',
  signature text NOT NULL DEFAULT '',
  processed text,
  processed_at bigint NOT NULL DEFAULT 0
);
CREATE INDEX reports_queue ON reports (claimed_until, id) WHERE status = 0;
CREATE INDEX reports_signature ON reports (signature, received_at);
CREATE INDEX reports_received ON reports (received_at);
CREATE INDEX reports_product ON reports (product, version, received_at);
CREATE TABLE pings (
  ping_id text PRIMARY KEY,
  received_at bigint NOT NULL,
  document text NOT NULL,
  dump_sha256 text NOT NULL DEFAULT ''
);
CREATE INDEX pings_dump ON pings (dump_sha256) WHERE dump_sha256 != '';
CREATE TABLE tokens (
  name text NOT NULL UNIQUE,
  hash text PRIMARY KEY,
  created_at bigint NOT NULL
);
CREATE TABLE product_versions (
  product text NOT NULL,
  version text NOT NULL,
  reports bigint NOT NULL,
  PRIMARY KEY (product, version)
);
CREATE TABLE signature_counts (
  product text NOT NULL,
  version text NOT NULL,
  day date NOT NULL,
  release_channel text NOT NULL,
  signature text NOT NULL,
  reports bigint NOT NULL,
  first_seen bigint NOT NULL,
  last_seen bigint NOT NULL,
  PRIMARY KEY (product, version, day, release_channel, signature)
);
CREATE INDEX signature_counts_signature ON signature_counts (signature, day);

-- One report leaves (or joins) its group: the counts follow, and the first
-- and last times are looked up again when the report at either end left.
CREATE FUNCTION wy_count(r reports, delta integer) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
  IF delta > 0 THEN
    INSERT INTO product_versions VALUES (r.product, r.version, 1)
      ON CONFLICT (product, version) DO UPDATE SET reports = product_versions.reports + 1;
    IF r.signature != '' THEN
      INSERT INTO signature_counts VALUES (r.product, r.version, r.day, r.release_channel, r.signature, 1,
                                           r.received_at, r.received_at)
        ON CONFLICT (product, version, day, release_channel, signature) DO UPDATE
        SET reports = signature_counts.reports + 1, first_seen = least(signature_counts.first_seen, excluded.first_seen),
            last_seen = greatest(signature_counts.last_seen, excluded.last_seen);
    END IF;
    RETURN;
  END IF;
  UPDATE product_versions SET reports = reports - 1 WHERE product = r.product AND version = r.version;
  DELETE FROM product_versions WHERE product = r.product AND version = r.version AND reports <= 0;
  IF r.signature = '' THEN RETURN; END IF;
  UPDATE signature_counts SET reports = reports - 1 WHERE product = r.product AND version = r.version
    AND day = r.day AND release_channel = r.release_channel AND signature = r.signature;
  DELETE FROM signature_counts WHERE product = r.product AND version = r.version AND day = r.day
    AND release_channel = r.release_channel AND signature = r.signature AND reports <= 0;
  UPDATE signature_counts c SET first_seen = m.first, last_seen = m.last
    FROM (SELECT min(received_at) AS first, max(received_at) AS last FROM reports x
          WHERE x.signature = r.signature AND x.received_at >= extract(epoch FROM r.day)::bigint
            AND x.received_at < extract(epoch FROM r.day)::bigint + 86400 AND x.product = r.product
            AND x.version = r.version AND x.release_channel = r.release_channel AND x.id != r.id) m
    WHERE c.product = r.product AND c.version = r.version AND c.day = r.day
      AND c.release_channel = r.release_channel AND c.signature = r.signature
      AND (c.first_seen = r.received_at OR c.last_seen = r.received_at);
END $$;

CREATE FUNCTION wy_reports_counted() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF TG_OP = 'INSERT' THEN
    PERFORM wy_count(NEW, 1);
  ELSIF TG_OP = 'DELETE' THEN
    PERFORM wy_count(OLD, -1);
  ELSIF (OLD.signature, OLD.product, OLD.version, OLD.release_channel, OLD.day)
        IS DISTINCT FROM (NEW.signature, NEW.product, NEW.version, NEW.release_channel, NEW.day) THEN
    PERFORM wy_count(OLD, -1);
    PERFORM wy_count(NEW, 1);
  END IF;
  RETURN NULL;
END $$;

CREATE TRIGGER reports_counted AFTER INSERT OR DELETE OR UPDATE OF signature, product, version, release_channel, day
  ON reports FOR EACH ROW EXECUTE FUNCTION wy_reports_counted();
)sql",
};

}  // namespace

void Migrate(Connection& connection) {
  Transaction lock(connection);
  // Held to the end of this transaction: one server migrates at a time.
  connection.Run("SELECT pg_advisory_xact_lock(7110722)");
  connection.Run("CREATE TABLE IF NOT EXISTS wreckyard_schema (version integer NOT NULL)");
  Result current = connection.Exec("SELECT max(version) FROM wreckyard_schema");
  int64_t version = current.IsNull(0, 0) ? 0 : current.Int(0, 0);
  if (version > static_cast<int64_t>(kMigrations.size()))
    throw Error("the database's schema (version " + std::to_string(version) +
                ") is newer than this wreckyard knows (version " + std::to_string(kMigrations.size()) +
                "); run a newer wreckyard");
  for (size_t next = static_cast<size_t>(version); next < kMigrations.size(); ++next) {
    connection.Script(kMigrations[next]);
    Params params;
    connection.Run("INSERT INTO wreckyard_schema VALUES (" + params.Add(static_cast<int64_t>(next + 1)) + ")",
                   params);
  }
  lock.Commit();
}

}  // namespace wreckyard::pg
