#include "sqlite/sqlite_store.h"
#include "store_common.h"
#include "token_hash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

namespace wreckyard {
namespace {

const int64_t kDay = 86400;
const int64_t kT0 = 1765238400;  // 2025-12-09 00:00:00 UTC

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/wreckyard-store-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    mkdir((dir_ + "/dumps").c_str(), 0700);
    Reopen();
  }
  void TearDown() override {
    store_.reset();
    std::string command = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }
  void Reopen() {
    store_.reset();
    std::string error;
    store_ = SqliteStore::Open(dir_, &error);
    ASSERT_TRUE(store_) << error;
  }
  bool Exists(const std::string& relative) { return access((dir_ + "/" + relative).c_str(), F_OK) == 0; }

  // Adds a report with a dump file on disk.
  NewReport Add(const std::string& id, const std::string& version, int64_t at, const std::string& extra = "{}",
                const std::string& ping_id = "") {
    NewReport r;
    r.crash_id = id;
    r.product = "Demo";
    r.version = version;
    r.build_id = "b" + version;
    r.release_channel = "release";
    r.received_at = at;
    r.annotations_json = extra;
    r.dump_path = "dumps/" + id + ".dmp";
    std::ofstream(dir_ + "/" + r.dump_path) << "MDMP";
    r.dump_size = 4;
    r.ping_id = ping_id;
    std::string error;
    EXPECT_TRUE(store_->AddReport(r, &error)) << error;
    return r;
  }
  void Process(const std::string& id, const std::string& signature) {
    ASSERT_EQ(store_->ClaimNextReceived(), id);
    Json::Value processed;
    processed["crash_info"]["type"] = "SIGSEGV";
    store_->MarkProcessed(id, processed, signature);
  }

  std::string dir_;
  std::unique_ptr<SqliteStore> store_;
};

// Reports from many threads at once, and in one batch, each keep their own
// outcome, and everything survives reopening the database.
TEST_F(StoreTest, ConcurrentAddsQueueAndReopen) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([this, t] {
      for (int k = 0; k < (t == 7 ? 24 : 25); ++k)
        Add("bp-" + std::to_string(t) + "-" + std::to_string(k), "1.0", kT0 + k);
    });
  for (auto& thread : threads) thread.join();
  // A batch: the repeated id and the annotations that are no object fail
  // alone, the good row between them is committed.
  NewReport again, bad, good;
  again.crash_id = "bp-0-0";
  again.annotations_json = good.annotations_json = "{}";
  bad.crash_id = "bp-bad";
  bad.annotations_json = "[1]";
  good.crash_id = "bp-7-24";
  good.received_at = kT0 + 24;
  std::vector<ReportStore::AddOutcome> outcomes = store_->AddReports({&again, &good, &bad});
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_FALSE(outcomes[0].ok);
  EXPECT_NE(outcomes[0].error.find("UNIQUE"), std::string::npos) << outcomes[0].error;
  EXPECT_TRUE(outcomes[1].ok) << outcomes[1].error;
  EXPECT_FALSE(outcomes[2].ok);
  EXPECT_FALSE(outcomes[2].error.empty());
  std::string error;
  EXPECT_FALSE(store_->AddReport(again, &error));
  EXPECT_NE(error.find("UNIQUE"), std::string::npos) << error;

  // Every id is claimed exactly once, even by racing workers.
  std::mutex mutex;
  std::set<std::string> claimed;
  size_t finished = 0;
  std::string failed_id;
  threads.clear();
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      while (auto id = store_->ClaimNextReceived()) {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_TRUE(claimed.insert(*id).second) << *id;
        if (claimed.size() > 100) break;  // this one stays claimed, unfinished
        store_->MarkFailed(*id, "");
        ++finished;
        failed_id = *id;
      }
    });
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(finished, 100u);
  std::optional<Report> failed = store_->FindReport(failed_id);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, ReportStatus::Failed);
  EXPECT_EQ(failed->failure_reason, "unknown failure");

  // A restart: claims left by the store that went go back to the queue, the
  // ones a live store holds (here the new one's own) stay with it.
  Reopen();
  size_t unclaimed = 0;
  while (store_->ClaimNextReceived()) ++unclaimed;
  EXPECT_EQ(unclaimed, 200u - claimed.size());
  store_->SetQueueOptions({1, 3});  // what is claimed from here on is held for a second
  store_->RequeueClaimed();
  std::set<std::string> requeued;
  while (auto id = store_->ClaimNextReceived()) requeued.insert(*id);
  EXPECT_EQ(requeued.size(), claimed.size() - finished);
  EXPECT_TRUE(std::includes(claimed.begin(), claimed.end(), requeued.begin(), requeued.end()));

  // The lease: a claim nobody answers is handed out again once it runs out,
  // up to three times; then the report is failed with the reason. A worker
  // that gives one back with an error sees it retried, then failed.
  std::string lost = *requeued.begin(), erring = *std::next(requeued.begin());
  store_->ReleaseClaim(erring, "database went away");
  EXPECT_EQ(store_->ClaimNextReceived(), erring);  // attempt 3 of 3
  store_->ReleaseClaim(erring, "database went away again");
  EXPECT_EQ(store_->FindReport(erring)->failure_reason, "database went away again");
  EXPECT_EQ(store_->FindReport(erring)->status, ReportStatus::Failed);
  // A report that arrives meanwhile waits behind the older expired claims.
  Add("bp-fresh", "1.0", kT0 + 100);
  std::set<std::string> retried;
  for (int round = 0; round < 3; ++round) {
    sleep(2);
    while (auto id = store_->ClaimNextReceived()) {
      // Its first claim (its own lease runs out too, so it comes again later).
      if (*id == "bp-fresh" && !retried.count(*id)) {
        EXPECT_EQ(retried.size(), requeued.size() - 1) << "claimed before the expired ones";
      }
      retried.insert(*id);
    }
  }
  EXPECT_TRUE(retried.erase("bp-fresh"));
  EXPECT_EQ(retried.size(), requeued.size() - 1);  // each once more, then no longer
  std::optional<Report> dead = store_->FindReport(lost);
  EXPECT_EQ(dead->status, ReportStatus::Failed);
  EXPECT_EQ(dead->failure_reason, "its worker stopped before finishing, 3 times");
  std::optional<ReportStore::QueueDepth> depth = store_->QueueDepthNow();
  ASSERT_TRUE(depth);
  EXPECT_EQ(depth->waiting, static_cast<int64_t>(200u - claimed.size() + 1));  // held by the live store, and bp-fresh

  // The database file gone: a reader opened now fails instead of leaving an
  // empty database in its place, and the queue reads as unreachable.
  Reopen();
  ASSERT_EQ(rename((dir_ + "/wreckyard.db").c_str(), (dir_ + "/wreckyard.db.away").c_str()), 0);
  bool read = false;
  try {
    read = store_->HasReport(lost);
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(read);
  EXPECT_FALSE(store_->QueueDepthNow());
  EXPECT_FALSE(Exists("wreckyard.db"));
  ASSERT_EQ(rename((dir_ + "/wreckyard.db.away").c_str(), (dir_ + "/wreckyard.db").c_str()), 0);
  EXPECT_TRUE(store_->HasReport(lost));
}

// What the pages read: annotations without the e-mail, the ping linked in
// either order, counts per signature, day, version and build, filters,
// search with LIKE's own characters taken literally.
TEST_F(StoreTest, ViewsCountFilterAndSearch) {
  ASSERT_TRUE(store_->AddPing("ping-1", kT0, R"({"type":"crash"})", nullptr));
  Add("bp-a1", "1.9", kT0, R"({"Email":"x@example.org","ProductName":"Demo","Note":"50%_off"})", "ping-1");
  Add("bp-a2", "1.10", kT0 + kDay);
  Add("bp-a3", "1.10", kT0 + kDay + 5);
  Add("bp-b1", "1.10", kT0 + 2 * kDay);
  Add("bp-c1", "1.10", kT0 + 3 * kDay);  // never processed
  for (const char* id : {"bp-a1", "bp-a2", "bp-a3"}) Process(id, "crash_here | main");
  Process("bp-b1", "other@0x10");

  std::optional<Report> report = store_->FindReport("bp-a1");
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->annotations.isMember("Email"));
  EXPECT_EQ(report->annotations["Note"].asString(), "50%_off");
  EXPECT_EQ(report->processed["crash_info"]["type"].asString(), "SIGSEGV");
  EXPECT_EQ(report->status, ReportStatus::Processed);
  EXPECT_EQ(report->dump_path, "dumps/bp-a1.dmp");
  EXPECT_EQ(report->ping["type"].asString(), "crash");
  EXPECT_FALSE(store_->FindReport("bp-none"));

  // The ping arrives after the report names it; a resent ping keeps the first copy.
  Add("bp-p", "1.10", kT0 + 3 * kDay, "{}", "ping-2");
  EXPECT_TRUE(store_->FindReport("bp-p")->ping.isNull());
  ASSERT_TRUE(store_->AddPing("ping-2", kT0, R"({"n":1})", nullptr));
  ASSERT_TRUE(store_->AddPing("ping-2", kT0, R"({"n":2})", nullptr));
  EXPECT_EQ(store_->FindReport("bp-p")->ping["n"].asInt(), 1);
  // Or the ping names the dump's hash (the report itself names no ping).
  NewReport hashed;
  hashed.crash_id = "bp-h";
  hashed.annotations_json = "{}";
  hashed.dump_sha256 = "ab12";
  ASSERT_TRUE(store_->AddReport(hashed, nullptr));
  ASSERT_TRUE(store_->AddPing("ping-3", kT0, R"({"payload":{"minidumpSha256Hash":"AB12"}})", nullptr));
  std::optional<Report> linked = store_->FindReport("bp-h");
  EXPECT_EQ(linked->ping_id, "ping-3");
  EXPECT_EQ(linked->ping["payload"]["minidumpSha256Hash"].asString(), "AB12");
  EXPECT_TRUE(store_->HasReport("bp-h"));
  EXPECT_FALSE(store_->HasReport("bp-x"));

  std::vector<TopCrasher> top = store_->TopCrashers({}, 10);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].signature, "crash_here | main");
  EXPECT_EQ(top[0].count, 3);
  EXPECT_DOUBLE_EQ(top[0].share, 0.75);
  EXPECT_EQ(top[0].first_seen, kT0);
  EXPECT_EQ(top[0].last_seen, kT0 + kDay + 5);
  EXPECT_EQ(top[0].versions, (std::vector<std::string>{"1.10", "1.9"}));
  EXPECT_EQ(top[0].per_day, (std::map<std::string, int64_t>{{"2025-12-09", 1}, {"2025-12-10", 2}}));
  EXPECT_EQ(store_->TopCrashers({}, 1).size(), 1u);
  CrashFilter only_110{"Demo", "1.10", "", 0, 0};
  top = store_->TopCrashers(only_110, 10);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].count, 2);
  EXPECT_DOUBLE_EQ(top[1].share, 1.0 / 3);
  CrashFilter window{"", "", "", kT0 + kDay, kT0 + kDay + 5};
  top = store_->TopCrashers(window, 10);
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].count, 2);
  EXPECT_TRUE(store_->TopCrashers({"Other", "", "", 0, 0}, 10).empty());

  std::optional<SignatureSummary> summary = store_->Signature("crash_here | main", {}, 2);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->count, 3);
  EXPECT_EQ(summary->per_version, (std::map<std::string, int64_t>{{"1.10", 2}, {"1.9", 1}}));
  EXPECT_EQ(summary->per_build, (std::map<std::string, int64_t>{{"b1.10", 2}, {"b1.9", 1}}));
  ASSERT_EQ(summary->reports.size(), 2u);
  EXPECT_EQ(summary->reports[0].crash_id, "bp-a3");
  EXPECT_EQ(summary->reports[1].crash_id, "bp-a2");
  EXPECT_FALSE(store_->Signature("crash_here", {}, 10));

  auto ids = [](const std::vector<ReportBrief>& briefs) {
    std::vector<std::string> out;
    for (const ReportBrief& b : briefs) out.push_back(b.crash_id);
    return out;
  };
  SearchQuery query;
  query.signature_text = "HERE |";
  EXPECT_EQ(ids(store_->Search(query)), (std::vector<std::string>{"bp-a3", "bp-a2", "bp-a1"}));
  query.limit = 1;
  query.offset = 1;
  EXPECT_EQ(ids(store_->Search(query)), (std::vector<std::string>{"bp-a2"}));
  query = {};
  query.annotation_value = "%_o";
  EXPECT_EQ(ids(store_->Search(query)), (std::vector<std::string>{"bp-a1"}));
  query.annotation_value = "%o";  // '%' is literal: no annotation has "%o"
  EXPECT_TRUE(store_->Search(query).empty());
  query.annotation_value = "example.org";  // the e-mail is not searchable
  EXPECT_TRUE(store_->Search(query).empty());
  query = {};
  query.filter.since = kT0 + 3 * kDay;
  EXPECT_EQ(store_->Search(query).size(), 2u);  // bp-h has no time

  std::vector<ProductVersion> versions = store_->ProductVersions();
  ASSERT_EQ(versions.size(), 3u);  // bp-h: no product, no version
  versions.erase(versions.begin());
  EXPECT_EQ(versions[0].version, "1.10");
  EXPECT_EQ(versions[0].count, 5);
  EXPECT_EQ(versions[0].last_seen, kT0 + 3 * kDay);
  EXPECT_TRUE(VersionNewer("2.0", "10.0") == false && VersionNewer("1.0.1", "1.0") && VersionNewer("b", "a"));
}

// Tokens are stored hashed; deletion, retention and the reprocess selection
// each touch exactly the files and rows they should.
TEST_F(StoreTest, TokensDeletionRetentionReprocess) {
  EXPECT_EQ(HashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string error;
  ASSERT_TRUE(store_->AddToken("ci", HashToken("secret"), &error)) << error;
  EXPECT_FALSE(store_->AddToken("ci", HashToken("other"), &error));
  EXPECT_NE(error.find("ci"), std::string::npos);
  EXPECT_TRUE(store_->TokenKnown(HashToken("secret")));
  EXPECT_FALSE(store_->TokenKnown(HashToken("Secret")));
  EXPECT_FALSE(store_->TokenKnown("secret"));

  NewReport old = Add("bp-old", "1.0", kT0);
  Add("bp-old-waiting", "1.0", kT0 + 1);
  Add("bp-new", "1.0", kT0 + 40 * kDay);
  Add("bp-gone", "1.0", kT0 + 41 * kDay);
  Process("bp-old", "sig");
  ASSERT_EQ(store_->ClaimNextReceived(), "bp-old-waiting");  // claimed, not finished
  Process("bp-new", "sig");
  Process("bp-gone", "other");

  EXPECT_TRUE(store_->DeleteReport("bp-gone"));
  EXPECT_FALSE(Exists("dumps/bp-gone.dmp"));
  EXPECT_FALSE(store_->FindReport("bp-gone"));
  EXPECT_FALSE(store_->DeleteReport("bp-gone"));

  // The per-version and per-signature counts follow deletes (a version
  // whose last report goes goes with it), and an older database gets them
  // filled from its rows.
  Add("bp-lone", "2.0", kT0);
  EXPECT_TRUE(store_->DeleteReport("bp-lone"));
  for (bool migrated : {false, true}) {
    if (migrated) {
      sqlite::Connection(dir_ + "/wreckyard.db")
          .Exec("DROP TABLE product_versions; DROP TRIGGER reports_count_insert; DROP TRIGGER reports_count_delete;"
                " DROP TRIGGER reports_count_update; DROP TRIGGER signature_counts_insert;"
                " DROP TRIGGER signature_counts_delete; DROP TRIGGER signature_counts_update; DROP TABLE signature_counts;"
                " DROP INDEX reports_queue; DROP INDEX reports_claimed; DROP TRIGGER window_insert; DROP TRIGGER window_delete;"
                " DROP TRIGGER window_update; DROP TABLE window_state; DROP TABLE window_totals;"
                " DROP TABLE window_version_totals;"
                " ALTER TABLE reports DROP COLUMN claimed_until; ALTER TABLE reports DROP COLUMN claim_owner;"
                " ALTER TABLE reports DROP COLUMN attempts; CREATE INDEX reports_queue ON reports(status, claimed, id);"
                " PRAGMA user_version = 2");
      Reopen();
    }
    std::vector<ProductVersion> versions = store_->ProductVersions();
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(versions[0].count, 3);
    EXPECT_EQ(versions[0].last_seen, kT0 + 40 * kDay);
    std::vector<TopCrasher> top = store_->TopCrashers({}, 10);
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].signature, "sig");
    EXPECT_EQ(top[0].count, 2);
    EXPECT_EQ(top[0].first_seen, kT0);
    EXPECT_EQ(top[0].last_seen, kT0 + 40 * kDay);
  }
  // A database from a newer program is refused, and left as it is.
  store_.reset();
  int64_t version = 0;
  {
    sqlite::Connection db(dir_ + "/wreckyard.db");
    sqlite::Statement current(db, "PRAGMA user_version");
    ASSERT_TRUE(current.Step());
    version = current.Int(0);
    db.Exec("PRAGMA user_version = 99");
  }
  EXPECT_FALSE(SqliteStore::Open(dir_, &error));
  EXPECT_NE(error.find("newer than this wreckyard"), std::string::npos) << error;
  sqlite::Connection(dir_ + "/wreckyard.db").Exec("PRAGMA user_version = " + std::to_string(version));
  Reopen();

  EXPECT_EQ(store_->SelectForReprocess({}), std::vector<std::string>{});
  EXPECT_EQ(store_->SelectForReprocess({true, "", 0}),
            (std::vector<std::string>{"bp-old", "bp-old-waiting", "bp-new"}));
  EXPECT_EQ(store_->SelectForReprocess({false, "sig", kT0 + kDay}), std::vector<std::string>{"bp-new"});

  // Thirty days back from the newest: only the processed old dump goes.
  EXPECT_EQ(store_->PruneDumps(kT0 + 30 * kDay), 1);
  EXPECT_FALSE(Exists(old.dump_path));
  EXPECT_TRUE(Exists("dumps/bp-old-waiting.dmp"));
  EXPECT_TRUE(Exists("dumps/bp-new.dmp"));
  std::optional<Report> pruned = store_->FindReport("bp-old");
  ASSERT_TRUE(pruned);
  EXPECT_EQ(pruned->dump_path, "");
  EXPECT_EQ(pruned->signature, "sig");  // processed data stays
  EXPECT_EQ(store_->PruneDumps(kT0 + 30 * kDay), 0);
  EXPECT_EQ(store_->SelectForReprocess({true, "", 0}), (std::vector<std::string>{"bp-old-waiting", "bp-new"}));
}

// The default view (one version, the last 30 days, any channel) reads the
// window totals; they must answer as the per-day counts do through
// processing, reprocessing into another group, failure, deletion, and a
// window left behind by an earlier day that rolls forward on the next read.
TEST_F(StoreTest, WindowTotalsAnswerAsTheDailyCountsDo) {
  const int64_t now = time(nullptr), first = WindowFirstDay(now);
  const struct { const char* id; int64_t at; const char* signature; } reports[] = {
      {"bp-w0", first - 3 * kDay, "a"}, {"bp-w1", first - 1, "a"},      {"bp-w2", first, "a"},
      {"bp-w3", first + kDay, "a"},     {"bp-w4", first + 5 * kDay, "b"}, {"bp-w5", now, "b"},
      {"bp-w6", now, "c"},              {"bp-w7", now, "d"}};
  for (const auto& r : reports) {
    Add(r.id, "2.0", r.at);
    Process(r.id, r.signature);
  }
  Add("bp-w8", "1.0", now);
  Process("bp-w8", "a");
  const CrashFilter window{"Demo", "2.0", "", first, 0};
  CrashFilter days = window;
  days.until = DayStart(now) + kDay - 1;  // the same reports, through the per-day counts
  auto expect_alike = [&](const std::vector<std::pair<std::string, int64_t>>& expected) {
    for (int limit : {0, 2}) {
      std::vector<TopCrasher> fast = store_->TopCrashers(window, limit), slow = store_->TopCrashers(days, limit);
      ASSERT_EQ(fast.size(), limit ? std::min<size_t>(2, expected.size()) : expected.size());
      ASSERT_EQ(fast.size(), slow.size());
      for (size_t i = 0; i < fast.size(); ++i) {
        EXPECT_EQ(fast[i].signature, expected[i].first);
        EXPECT_EQ(fast[i].count, expected[i].second) << fast[i].signature;
        EXPECT_EQ(fast[i].signature, slow[i].signature);
        EXPECT_EQ(fast[i].count, slow[i].count);
        EXPECT_DOUBLE_EQ(fast[i].share, slow[i].share);
        EXPECT_EQ(fast[i].first_seen, slow[i].first_seen);
        EXPECT_EQ(fast[i].last_seen, slow[i].last_seen);
        EXPECT_EQ(fast[i].per_day, slow[i].per_day);
        EXPECT_EQ(fast[i].versions, std::vector<std::string>{"2.0"});
      }
    }
  };
  expect_alike({{"a", 2}, {"b", 2}, {"c", 1}, {"d", 1}});
  store_->MarkProcessed("bp-w4", Json::Value(), "c");  // a reprocess regroups it
  store_->MarkFailed("bp-w7", "walk failed");
  EXPECT_TRUE(store_->DeleteReport("bp-w3"));
  expect_alike({{"c", 2}, {"a", 1}, {"b", 1}});

  // Totals kept since three days before today's window: the next read
  // subtracts the days that left and moves the window's first day.
  store_.reset();
  sqlite::Connection(dir_ + "/wreckyard.db")
      .Exec("UPDATE window_state SET first_day = '" + UtcDay(first - 3 * kDay) +
            "'; DELETE FROM window_totals; DELETE FROM window_version_totals;"
            " INSERT INTO window_totals SELECT product, version, signature, sum(reports) FROM signature_counts"
            " WHERE day >= (SELECT first_day FROM window_state) GROUP BY product, version, signature;"
            " INSERT INTO window_version_totals SELECT product, version, sum(reports) FROM window_totals"
            " GROUP BY product, version;");
  Reopen();
  expect_alike({{"c", 2}, {"a", 1}, {"b", 1}});
  sqlite::Connection check(dir_ + "/wreckyard.db");
  sqlite::Statement state(check, "SELECT first_day, (SELECT reports FROM window_version_totals WHERE version = '2.0'),"
                                 " (SELECT count(*) FROM window_totals WHERE reports <= 0) FROM window_state");
  ASSERT_TRUE(state.Step());
  EXPECT_EQ(state.Text(0), UtcDay(first));
  EXPECT_EQ(state.Int(1), 4);
  EXPECT_EQ(state.Int(2), 0);
}

}  // namespace
}  // namespace wreckyard
