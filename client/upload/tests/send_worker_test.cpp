// The outcome records of the send worker that the end-to-end tests cannot
// reach: odd minidump paths and an unset events directory.
#include "upload/send_worker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/report_lock.h"
#include "core/run_state.h"
#include "upload/tests/loopback_server.h"

namespace {

// Each test starts from a reset run state and a fresh directory under /tmp. Teardown resets the
// state again, clears sendFinished and removes the directory, so global paths and the callback
// never carry over between tests.
class SendWorkerFiles : public testing::Test {
protected:
    void SetUp() override {
        ResetRunState();
        char pattern[] = "/tmp/wp-worker-XXXXXX";
        root_ = mkdtemp(pattern);
    }
    void TearDown() override {
        ResetRunState();
        sendFinished = nullptr;
        std::system(("rm -rf '" + root_ + "'").c_str());
    }
    std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void Touch(const std::string& path, time_t mtime) {
        std::ofstream(path) << "x";
        // Sets both the access and the modification time; the modification time decides the
        // newest-first order in which dumps are pruned.
        struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
    bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

    // A pending directory holding the report and `older` earlier minidumps
    // (each older than the one before), set up as the worker expects it.
    void MakePendingReport(int older) {
        std::string pending = root_ + "/pending";
        mkdir(pending.c_str(), 0700);
        mkdir((root_ + "/events").c_str(), 0700);
        time_t now = time(nullptr);
        for (int i = 0; i < older; ++i) {
            std::string base = pending + "/old" + std::to_string(i);
            // Ages start 1000 s back and step by 100 s, so old0 is the newest of the old dumps and
            // every one of them is older than the report, which is stamped with the current time.
            Touch(base + ".dmp", now - 1000 - 100 * i);
            Touch(base + ".extra", now - 1000 - 100 * i);
        }
        // Points the run state at this directory: settings, events, report and annotation paths,
        // plus the single file to upload.
        settingsPath = root_;
        eventsPath = root_ + "/events";
        dumpPath = pending + "/r.dmp";
        extraPath = pending + "/r.extra";
        Touch(dumpPath, now);
        Touch(extraPath, now);
        uploadFiles["upload_file_minidump"] = dumpPath;
        reportAnnotations = Json::Value(Json::objectValue);
        reportAnnotations["ProductName"] = "Test";
    }
    int PendingDumps() {
        int count = 0;
        // Counts old0 to old19 and the report itself; no names beyond old19 are looked at.
        for (int i = 0; i < 20; ++i) count += Exists(root_ + "/pending/old" + std::to_string(i) + ".dmp");
        return count + Exists(dumpPath);
    }

    std::string root_;
};

}  // namespace

TEST_F(SendWorkerFiles, EventFileFieldsWithoutTrailingNewline) {
    // The local id here is the file name without its final extension: abc.def.dmp gives abc.def.
    eventsPath = root_;
    dumpPath = "/pending/abc.def.dmp";
    time_t before = time(nullptr);
    RecordSubmissionEvent(Succeeded, "bp-7");
    time_t after = time(nullptr);
    std::string text = Read(root_ + "/abc.def-submission");
    std::istringstream fields(text);
    std::string kind, seconds, localId, outcome, crashId;
    std::getline(fields, kind);
    std::getline(fields, seconds);
    std::getline(fields, localId);
    std::getline(fields, outcome);
    std::getline(fields, crashId);
    EXPECT_EQ(kind, "crash.submission.1");
    EXPECT_GE(std::stoll(seconds), before);
    EXPECT_LE(std::stoll(seconds), after);
    EXPECT_EQ(localId, "abc.def");
    EXPECT_EQ(outcome, "true");
    EXPECT_EQ(crashId, "bp-7");
    // The last field, the remote crash ID, has no newline after it.
    EXPECT_NE(text.back(), '\n');

    // Replaced, not appended to.
    RecordSubmissionEvent(Failed, "");
    text = Read(root_ + "/abc.def-submission");
    // A failed event with an empty crash ID therefore ends in "false" and a newline.
    EXPECT_EQ(text.substr(text.size() - 6), "false\n");
}

TEST_F(SendWorkerFiles, EventFileForANameWithoutDotAndNoEventsDirectory) {
    eventsPath = root_;
    // A name without a dot gives an empty local id, so the file is named just -submission and its
    // id line is empty.
    dumpPath = root_ + "/nodot";
    RecordSubmissionEvent(Failed, "");
    std::string text = Read(root_ + "/-submission");
    EXPECT_NE(text.find("\n\nfalse\n"), std::string::npos) << text;

    eventsPath.clear();
    dumpPath = root_ + "/quiet.dmp";
    RecordSubmissionEvent(Succeeded, "bp-8");
    EXPECT_FALSE(Exists(root_ + "/quiet-submission"));
    // An empty eventsPath writes nothing, not even a file relative to the root.
    EXPECT_FALSE(Exists("/quiet-submission"));
}

TEST_F(SendWorkerFiles, PruneNeedsADirectoryBeyondTheRoot) {
    // Each of these has its last separator at index 0 or 1, or none at all, so no directory is
    // left to prune.
    for (const char* path : {"r.dmp", "/r.dmp", "a/r.dmp", "\\r.dmp"}) {
        dumpPath = path;
        EXPECT_FALSE(PrunePendingDumps()) << path;
    }
    dumpPath = root_ + "/missing-dir/r.dmp";
    EXPECT_TRUE(PrunePendingDumps());  // an unreadable directory still counts as tried
}

TEST_F(SendWorkerFiles, PruneDropsTheOldestBeyondTen) {
    time_t now = time(nullptr);
    // Thirteen pairs are made, with d0 the newest and each one 100 s older than the one before.
    for (int i = 0; i < 13; ++i) {
        std::string base = root_ + "/d" + std::to_string(i);
        Touch(base + ".dmp", now - 100 * i);
        Touch(base + ".extra", now - 100 * i);
    }
    // This name does not end in .dmp, so it is never counted or removed, however old it is.
    Touch(root_ + "/old.memory.json.gz", now - 100000);
    dumpPath = root_ + "/d0.dmp";
    EXPECT_TRUE(PrunePendingDumps());
    for (int i = 0; i < 13; ++i) {
        std::string base = root_ + "/d" + std::to_string(i);
        // d0 to d9 stay, while d10, d11 and d12 go together with their .extra files.
        EXPECT_EQ(Exists(base + ".dmp"), i < 10) << i;
        EXPECT_EQ(Exists(base + ".extra"), i < 10) << i;
    }
    EXPECT_TRUE(Exists(root_ + "/old.memory.json.gz"));
}

TEST_F(SendWorkerFiles, PruneLeavesReportsOtherRunsHoldAndCountsOnlyTheRest) {
    time_t now = time(nullptr);
    for (int i = 0; i < 14; ++i) {
        std::string base = root_ + "/d" + std::to_string(i);
        Touch(base + ".dmp", now - 100 * i);
        Touch(base + ".extra", now - 100 * i);
    }
    // d0 is this run's own report (its lock is the run's, so not takeable
    // here either); d1, d11 and d12 are in flight in other runs.
    dumpPath = root_ + "/d0.dmp";
    int locks[] = {LockReport(root_ + "/d0.extra"), LockReport(root_ + "/d1.extra"),
                   LockReport(root_ + "/d11.extra"), LockReport(root_ + "/d12.extra")};
    for (int lock : locks) ASSERT_GE(lock, 0);
    EXPECT_TRUE(PrunePendingDumps());
    // The locks are released only after pruning, so every lock attempt inside it met them held.
    for (int lock : locks) UnlockReport(lock);
    // Counted: d0, d2..d10 (ten), then d13 is the one beyond them.
    for (int i = 0; i < 14; ++i) {
        std::string base = root_ + "/d" + std::to_string(i);
        EXPECT_EQ(Exists(base + ".dmp"), i != 13) << i;
        EXPECT_EQ(Exists(base + ".extra"), i != 13) << i;
    }
}

TEST_F(SendWorkerFiles, RecordLinesAreCutAtTheBufferAndMissingFormatsGiveEmptyLines) {
    MakePendingReport(0);
    // The template is 1100 characters long, so the formatted line is cut to 1023 characters, which
    // is what a 1024-byte buffer with its terminator leaves.
    localizedStrings["CrashID"] = std::string(1100, 'a') + "%s";
    // No "CrashDetailsURL" entry at all.
    LoopbackServer server(200, "CrashID=bp-1\nViewURL=http://x/bp-1\n");
    submissionUrl = server.url();
    ReportSendWorker(nullptr);

    // The details line is empty because the missing CrashDetailsURL template reads as empty, even
    // though the answer has a ViewURL.
    EXPECT_EQ(Read(root_ + "/submitted/bp-1.txt"), std::string(1023, 'a') + "\n\n");
    EXPECT_EQ(localizedStrings.count("CrashDetailsURL"), 0u);  // read, never added
    // The event's local id is r, taken from r.dmp.
    EXPECT_EQ(Read(root_ + "/events/r-submission").substr(0, 19), "crash.submission.1\n");
    EXPECT_NE(Read(root_ + "/events/r-submission").find("\nr\ntrue\nbp-1"), std::string::npos);
    EXPECT_FALSE(Exists(dumpPath));
    EXPECT_FALSE(Exists(extraPath));
}

TEST_F(SendWorkerFiles, UnwritableRecordCountsAsNotAccepted) {
    MakePendingReport(11);  // 12 minidumps with the report
    localizedStrings["CrashID"] = "ID: %s";
    // A directory where the record file should go: it cannot be opened.
    mkdir((root_ + "/submitted").c_str(), 0700);
    mkdir((root_ + "/submitted/bp-2.txt").c_str(), 0700);
    // Retry records are placed for old10, which pruning deletes, and for old8, which it keeps.
    Touch(root_ + "/pending/old10.retry", 1);
    Touch(root_ + "/pending/old8.retry", 1);
    // StopSendingReportsFor is acted on even though the report is not accepted.
    LoopbackServer server(200, "CrashID=bp-2\nStopSendingReportsFor=3.0\n");
    submissionUrl = server.url();
    ReportSendWorker(nullptr);

    EXPECT_EQ(Read(root_ + "/EndOfLife3.0"), "1\n");
    EXPECT_TRUE(Exists(dumpPath));
    EXPECT_TRUE(Exists(extraPath));
    // Twelve dumps, with the report the newest: the report plus old0 to old8 make ten, so old9 and
    // old10 are deleted.
    EXPECT_EQ(PendingDumps(), 10);
    EXPECT_FALSE(Exists(root_ + "/pending/old10.dmp"));
    EXPECT_FALSE(Exists(root_ + "/pending/old10.extra"));
    EXPECT_FALSE(Exists(root_ + "/pending/old10.retry"));
    EXPECT_TRUE(Exists(root_ + "/pending/old8.retry"));
    std::string event = Read(root_ + "/events/r-submission");
    // The not-accepted path ends with a failed event once pruning has succeeded.
    EXPECT_EQ(event.substr(event.size() - 7), "\nfalse\n") << event;
}

TEST_F(SendWorkerFiles, PruneDeletesNothingWhenAnEntryCannotBeStatted) {
    MakePendingReport(11);
    // A dangling link whose name ends in ".dmp": its status cannot be read.
    ASSERT_EQ(symlink((root_ + "/nowhere").c_str(), (root_ + "/pending/zz.dmp").c_str()), 0);
    // stat fails on zz.dmp, so the pass returns true but deletes none of the twelve.
    EXPECT_TRUE(PrunePendingDumps());
    EXPECT_EQ(PendingDumps(), 12);
    // Names that merely contain ".dmp" are not minidumps and never counted.
    unlink((root_ + "/pending/zz.dmp").c_str());
    // These names end in .dmp.bak, so the second pass sees only the report and eleven old dumps
    // and trims them to ten.
    for (int i = 0; i < 3; ++i) Touch(root_ + "/pending/n" + std::to_string(i) + ".dmp.bak", 1);
    EXPECT_TRUE(PrunePendingDumps());
    EXPECT_EQ(PendingDumps(), 10);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(Exists(root_ + "/pending/n" + std::to_string(i) + ".dmp.bak"));
}

// The callback runs once, after the outcome files exist, with what became of
// the report; without one the worker still records everything.
std::vector<SendOutcome> reportedOutcomes;
// Stays true only if every callback call found the event file already written.
bool recordedBeforeCallback = true;

TEST_F(SendWorkerFiles, CompletionCallbackGetsTheOutcomeAfterTheRecords) {
    // One case per outcome: Discarded withholds the crash ID, a 500 fails the upload, and a plain
    // CrashID is accepted.
    struct Case {
        int status;
        const char* answer;
        SendOutcome expected;
    } cases[] = {{200, "CrashID=bp-3\nDiscarded=1\n", NotAccepted},
                 {500, "", UploadFailed},
                 {200, "CrashID=bp-4\n", Accepted}};
    // Every case runs both with and without a callback; without one, nothing may be reported.
    for (bool withCallback : {true, false}) {
        for (const Case& c : cases) {
            MakePendingReport(0);
            // Removed so that each run has to write its own event file.
            unlink((root_ + "/events/r-submission").c_str());
            reportedOutcomes.clear();
            sendFinished = nullptr;
            if (withCallback)
                sendFinished = [](SendOutcome outcome) {
                    reportedOutcomes.push_back(outcome);
                    recordedBeforeCallback = recordedBeforeCallback &&
                                             access((settingsPath + "/events/r-submission").c_str(), F_OK) == 0;
                };
            LoopbackServer server(c.status, c.answer);
            submissionUrl = server.url();
            ReportSendWorker(nullptr);
            EXPECT_TRUE(Exists(root_ + "/events/r-submission"));
            // Only an accepted report loses its minidump; the other outcomes keep it for a later
            // send.
            EXPECT_EQ(Exists(dumpPath), c.expected != Accepted) << c.answer;
            if (withCallback) {
                ASSERT_EQ(reportedOutcomes.size(), 1u) << c.answer;
                EXPECT_EQ(reportedOutcomes[0], c.expected) << c.answer;
            } else {
                EXPECT_TRUE(reportedOutcomes.empty());
            }
        }
    }
    EXPECT_TRUE(recordedBeforeCallback);
    // The worker, called directly, leaves nothing queued on the default GLib main context.
    EXPECT_FALSE(g_main_context_pending(nullptr));
}

TEST_F(SendWorkerFiles, ServerValuesWithANulNameNoFile) {
    // Used as a C path, "a\0b" would silently become "a".
    MakePendingReport(0);
    localizedStrings["CrashID"] = "ID: %s";
    // These 38 bytes hold two embedded NULs. Both values fail IsSafeFileNamePart, so the run
    // writes no record, no end-of-life marker, and a failed event.
    LoopbackServer server(200, std::string("CrashID=a\0b\nStopSendingReportsFor=9\0x\n", 38));
    submissionUrl = server.url();
    ReportSendWorker(nullptr);

    EXPECT_FALSE(Exists(root_ + "/submitted/a.txt"));
    EXPECT_FALSE(Exists(root_ + "/submitted/a"));
    EXPECT_FALSE(Exists(root_ + "/EndOfLife9"));
    EXPECT_TRUE(Exists(dumpPath));
    std::string event = Read(root_ + "/events/r-submission");
    EXPECT_EQ(event.substr(event.size() - 7), "\nfalse\n") << event;
}
