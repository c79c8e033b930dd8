/*
 * Keeps the PostgreSQL schema as an ordered list of SQL scripts and applies the ones a database
 * lacks. Script 1 creates the day-partitioned reports and signature_counts tables, along with
 * pings, tokens and per-version counts. It also adds plpgsql functions that add and drop day
 * partitions and keep the counts by trigger. Script 2 reshapes the queue indexes. Script 3 adds
 * the rolling-window totals and redefines the trigger and the drop function to maintain them.
 * Migrate records each applied script's 1-based number in wreckyard_schema, and the largest
 * recorded number is the index of the next script to run.
 */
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
-- Reports and their counts are partitioned by the UTC day they were
-- received, so that dropping old days is dropping tables. The partitions
-- are made ahead of time (wy_add_days); a DEFAULT partition catches any
-- day that has none, so no report is ever refused for it. Crash ids are
-- random UUIDs the server makes: unique per day is what the index can hold.
CREATE TABLE reports (
  id bigserial NOT NULL,
  crash_id text NOT NULL,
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
  processed_at bigint NOT NULL DEFAULT 0,
  PRIMARY KEY (day, id)
) PARTITION BY RANGE (day);
CREATE TABLE reports_default PARTITION OF reports DEFAULT;
CREATE UNIQUE INDEX reports_crash_id ON reports (crash_id, day);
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
) PARTITION BY RANGE (day);
CREATE TABLE signature_counts_default PARTITION OF signature_counts DEFAULT;
CREATE INDEX signature_counts_signature ON signature_counts (signature, day);

-- Partitions for the days [first, last] that have none yet. A day whose
-- reports already sit in the default partition stays there.
CREATE FUNCTION wy_add_days(first date, last date) RETURNS void LANGUAGE plpgsql AS $$
DECLARE
  d date;
  suffix text;
BEGIN
  PERFORM pg_advisory_xact_lock(7110723);  -- servers adding the same day take turns
  FOR d IN SELECT generate_series(first, last, interval '1 day')::date LOOP
    suffix := to_char(d, 'YYYYMMDD');
    CONTINUE WHEN to_regclass('reports_' || suffix) IS NOT NULL;
    CONTINUE WHEN EXISTS (SELECT 1 FROM reports_default WHERE day = d)
               OR EXISTS (SELECT 1 FROM signature_counts_default WHERE day = d);
    EXECUTE format('CREATE TABLE reports_%s PARTITION OF reports FOR VALUES FROM (%L) TO (%L)', suffix, d, d + 1);
    EXECUTE format('CREATE TABLE signature_counts_%s PARTITION OF signature_counts FOR VALUES FROM (%L) TO (%L)',
                   suffix, d, d + 1);
  END LOOP;
END $$;

-- Every report received before `cutoff` goes, a whole day's table at a
-- time; the per-version counts lose them first. Returns the paths of the
-- files they named, for the caller to remove.
CREATE FUNCTION wy_drop_days(cutoff date) RETURNS SETOF text LANGUAGE plpgsql AS $$
DECLARE
  part record;
BEGIN
  RETURN QUERY SELECT p FROM reports r, unnest(ARRAY[r.dump_path, r.memory_report_path]) p
    WHERE r.day < cutoff AND p != '';
  UPDATE product_versions v SET reports = v.reports - gone.n
    FROM (SELECT product, version, count(*) AS n FROM reports
          WHERE day < cutoff AND tableoid != 'reports_default'::regclass GROUP BY product, version) gone
    WHERE v.product = gone.product AND v.version = gone.version;
  DELETE FROM product_versions WHERE reports <= 0;
  FOR part IN SELECT c.relname FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid
      WHERE i.inhparent = 'reports'::regclass AND c.relname ~ '^reports_[0-9]{8}$'
        AND to_date(substr(c.relname, 9), 'YYYYMMDD') < cutoff LOOP
    EXECUTE format('DROP TABLE %I, %I', part.relname, 'signature_counts_' || substr(part.relname, 9));
  END LOOP;
  -- What the default partition holds goes row by row, the counts by trigger.
  DELETE FROM reports WHERE day < cutoff;
END $$;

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
          WHERE x.day = r.day AND x.signature = r.signature AND x.received_at >= extract(epoch FROM r.day)::bigint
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
    // 2: the queue hands out the oldest report first, a dead worker's
    // expired claim included, instead of making it wait behind the backlog;
    // the claims held are found without reading the backlog.
    R"sql(
DROP INDEX reports_queue;
CREATE INDEX reports_queue ON reports (id) WHERE status = 0;
CREATE INDEX reports_claimed ON reports (claimed_until) WHERE status = 0 AND claimed_until > 0;
)sql",
    // 3: each signature's reports per product and version over the rolling
    // window of the last 30 days (first_day onwards), kept by the trigger,
    // so the default top-crashers view reads its top rows off an index
    // instead of adding up every day's counts. The store moves first_day
    // forward (subtracting the days that leave) when the date changes, and
    // dropping whole days takes theirs out.
    R"sql(
CREATE TABLE window_state (
  id integer PRIMARY KEY CHECK (id = 1),
  first_day date NOT NULL
);
INSERT INTO window_state VALUES (1, (now() AT TIME ZONE 'UTC')::date - 29);
CREATE TABLE window_totals (
  product text NOT NULL,
  version text NOT NULL,
  signature text NOT NULL,
  reports bigint NOT NULL,
  PRIMARY KEY (product, version, signature)
);
-- Ties go by the bytes of the signature, as everywhere else in wreckyard.
CREATE INDEX window_totals_rank ON window_totals (product, version, reports DESC, signature COLLATE "C");
CREATE TABLE window_version_totals (
  product text NOT NULL,
  version text NOT NULL,
  reports bigint NOT NULL,
  PRIMARY KEY (product, version)
);
INSERT INTO window_totals SELECT product, version, signature, sum(reports) FROM signature_counts
  WHERE day >= (SELECT first_day FROM window_state) GROUP BY product, version, signature;
INSERT INTO window_version_totals SELECT product, version, sum(reports) FROM window_totals GROUP BY product, version;
-- The per-day counts of the signatures shown, for one version: only their
-- own rows, not every version's and channel's of the same signature.
DROP INDEX signature_counts_signature;
CREATE INDEX signature_counts_signature ON signature_counts (signature, product, version, day);

-- One report leaves (or joins) the window totals when its day is in the
-- window. A report near the window's start first waits for a move in
-- progress (which holds the state row while it subtracts the days that
-- leave), so that no day is taken out twice; later days are never touched
-- by a move and go without the lock.
CREATE FUNCTION wy_window(r reports, delta integer) RETURNS void LANGUAGE plpgsql AS $$
DECLARE
  first date;
BEGIN
  IF r.signature = '' THEN RETURN; END IF;
  IF r.day < (now() AT TIME ZONE 'UTC')::date - 27 THEN
    SELECT first_day INTO first FROM window_state FOR SHARE;
  ELSE
    SELECT first_day INTO first FROM window_state;
  END IF;
  IF first IS NULL OR r.day < first THEN RETURN; END IF;
  INSERT INTO window_totals VALUES (r.product, r.version, r.signature, delta)
    ON CONFLICT (product, version, signature) DO UPDATE SET reports = window_totals.reports + delta;
  INSERT INTO window_version_totals VALUES (r.product, r.version, delta)
    ON CONFLICT (product, version) DO UPDATE SET reports = window_version_totals.reports + delta;
  IF delta < 0 THEN
    DELETE FROM window_totals WHERE product = r.product AND version = r.version AND signature = r.signature
      AND reports <= 0;
    DELETE FROM window_version_totals WHERE product = r.product AND version = r.version AND reports <= 0;
  END IF;
END $$;

CREATE OR REPLACE FUNCTION wy_reports_counted() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF TG_OP = 'INSERT' THEN
    PERFORM wy_count(NEW, 1);
    PERFORM wy_window(NEW, 1);
  ELSIF TG_OP = 'DELETE' THEN
    PERFORM wy_count(OLD, -1);
    PERFORM wy_window(OLD, -1);
  ELSIF (OLD.signature, OLD.product, OLD.version, OLD.release_channel, OLD.day)
        IS DISTINCT FROM (NEW.signature, NEW.product, NEW.version, NEW.release_channel, NEW.day) THEN
    PERFORM wy_count(OLD, -1);
    PERFORM wy_count(NEW, 1);
    IF (OLD.signature, OLD.product, OLD.version, OLD.day)
       IS DISTINCT FROM (NEW.signature, NEW.product, NEW.version, NEW.day) THEN
      PERFORM wy_window(OLD, -1);
      PERFORM wy_window(NEW, 1);
    END IF;
  END IF;
  RETURN NULL;
END $$;

-- As before, and the window totals lose the dropped days' counts first
-- (rows of the default partition go one by one, through the trigger).
CREATE OR REPLACE FUNCTION wy_drop_days(cutoff date) RETURNS SETOF text LANGUAGE plpgsql AS $$
DECLARE
  part record;
  first date;
BEGIN
  RETURN QUERY SELECT p FROM reports r, unnest(ARRAY[r.dump_path, r.memory_report_path]) p
    WHERE r.day < cutoff AND p != '';
  UPDATE product_versions v SET reports = v.reports - gone.n
    FROM (SELECT product, version, count(*) AS n FROM reports
          WHERE day < cutoff AND tableoid != 'reports_default'::regclass GROUP BY product, version) gone
    WHERE v.product = gone.product AND v.version = gone.version;
  DELETE FROM product_versions WHERE reports <= 0;
  SELECT first_day INTO first FROM window_state FOR UPDATE;
  IF first < cutoff THEN
    UPDATE window_totals w SET reports = w.reports - gone.n
      FROM (SELECT product, version, signature, sum(reports) AS n FROM signature_counts
            WHERE day >= first AND day < cutoff AND tableoid != 'signature_counts_default'::regclass
            GROUP BY product, version, signature) gone
      WHERE w.product = gone.product AND w.version = gone.version AND w.signature = gone.signature;
    UPDATE window_version_totals w SET reports = w.reports - gone.n
      FROM (SELECT product, version, sum(reports) AS n FROM signature_counts
            WHERE day >= first AND day < cutoff AND tableoid != 'signature_counts_default'::regclass
            GROUP BY product, version) gone
      WHERE w.product = gone.product AND w.version = gone.version;
    DELETE FROM window_totals WHERE reports <= 0;
    DELETE FROM window_version_totals WHERE reports <= 0;
  END IF;
  FOR part IN SELECT c.relname FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid
      WHERE i.inhparent = 'reports'::regclass AND c.relname ~ '^reports_[0-9]{8}$'
        AND to_date(substr(c.relname, 9), 'YYYYMMDD') < cutoff LOOP
    EXECUTE format('DROP TABLE %I, %I', part.relname, 'signature_counts_' || substr(part.relname, 9));
  END LOOP;
  DELETE FROM reports WHERE day < cutoff;
END $$;
)sql",
};

}  // namespace

// Everything from reading the version to the last version row runs in one transaction. If any
// script throws, the Transaction destructor rolls back both the schema changes and their version
// rows. The database then stays at its previous version, and the next start tries the same scripts
// again.
void Migrate(Connection& connection) {
  // The transaction must open before the advisory lock is taken. Outside a transaction block,
  // pg_advisory_xact_lock would be released as soon as its own statement ended.
  Transaction lock(connection);
  // Held to the end of this transaction: one server migrates at a time.
  connection.Run("SELECT pg_advisory_xact_lock(7110722)");
  // On every start after the first this does nothing. DDL is transactional in PostgreSQL, so a
  // failed first run leaves no table behind. A server that waited on the lock sees the table the
  // first server committed.
  connection.Run("CREATE TABLE IF NOT EXISTS wreckyard_schema (version integer NOT NULL)");
  // An empty table still yields one row whose max is NULL, so the check below is IsNull rather
  // than a row count.
  Result current = connection.Exec("SELECT max(version) FROM wreckyard_schema");
  // For example, rows 1 and 2 give version 2, so the loop starts at kMigrations[2], the third
  // script. An empty table gives version 0 and every script runs.
  int64_t version = current.IsNull(0, 0) ? 0 : current.Int(0, 0);
  // A database migrated by a program with more scripts is refused rather than used under a schema
  // this code does not describe. When the versions are equal the check passes and the loop runs
  // zero times.
  if (version > static_cast<int64_t>(kMigrations.size()))
    throw Error("the database's schema (version " + std::to_string(version) +
                ") is newer than this wreckyard knows (version " + std::to_string(kMigrations.size()) +
                "); run a newer wreckyard");
  // next is the 0-based script index. Each script's number, next + 1, is recorded right after it
  // runs, inside the same transaction, so the version row and its changes commit or vanish
  // together.
  for (size_t next = static_cast<size_t>(version); next < kMigrations.size(); ++next) {
    // Script goes through PQexec, whose simple protocol accepts many statements in one string,
    // including CREATE FUNCTION bodies quoted with $$. PQexecParams, which Exec uses, would reject
    // more than one statement.
    connection.Script(kMigrations[next]);
    Params params;
    // Add(int64_t) appends ::bigint to its placeholder. The value is then stored in the integer
    // version column.
    connection.Run("INSERT INTO wreckyard_schema VALUES (" + params.Add(static_cast<int64_t>(next + 1)) + ")",
                   params);
  }
  // The scripts, version rows and lock release take effect together. A server that was waiting on
  // the lock then reads the new version and runs nothing.
  lock.Commit();
}

}  // namespace wreckyard::pg
