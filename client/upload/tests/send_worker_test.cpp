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

#include "core/run_state.h"

namespace {

class SendWorkerFiles : public testing::Test {
protected:
    void SetUp() override {
        ResetRunState();
        char pattern[] = "/tmp/wp-worker-XXXXXX";
        root_ = mkdtemp(pattern);
    }
    void TearDown() override {
        ResetRunState();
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
        struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
    bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

    std::string root_;
};

}  // namespace

TEST_F(SendWorkerFiles, EventFileFieldsWithoutTrailingNewline) {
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
    EXPECT_NE(text.back(), '\n');

    // Replaced, not appended to.
    RecordSubmissionEvent(Failed, "");
    text = Read(root_ + "/abc.def-submission");
    EXPECT_EQ(text.substr(text.size() - 6), "false\n");
}

TEST_F(SendWorkerFiles, EventFileForANameWithoutDotAndNoEventsDirectory) {
    eventsPath = root_;
    dumpPath = root_ + "/nodot";
    RecordSubmissionEvent(Failed, "");
    std::string text = Read(root_ + "/-submission");
    EXPECT_NE(text.find("\n\nfalse\n"), std::string::npos) << text;

    eventsPath.clear();
    dumpPath = root_ + "/quiet.dmp";
    RecordSubmissionEvent(Succeeded, "bp-8");
    EXPECT_FALSE(Exists(root_ + "/quiet-submission"));
    EXPECT_FALSE(Exists("/quiet-submission"));
}

TEST_F(SendWorkerFiles, PruneNeedsADirectoryBeyondTheRoot) {
    for (const char* path : {"r.dmp", "/r.dmp", "a/r.dmp", "\\r.dmp"}) {
        dumpPath = path;
        EXPECT_FALSE(PrunePendingDumps()) << path;
    }
    dumpPath = root_ + "/missing-dir/r.dmp";
    EXPECT_TRUE(PrunePendingDumps());  // an unreadable directory still counts as tried
}

TEST_F(SendWorkerFiles, PruneDropsTheOldestBeyondTen) {
    time_t now = time(nullptr);
    for (int i = 0; i < 13; ++i) {
        std::string base = root_ + "/d" + std::to_string(i);
        Touch(base + ".dmp", now - 100 * i);
        Touch(base + ".extra", now - 100 * i);
    }
    Touch(root_ + "/old.memory.json.gz", now - 100000);
    dumpPath = root_ + "/d0.dmp";
    EXPECT_TRUE(PrunePendingDumps());
    for (int i = 0; i < 13; ++i) {
        std::string base = root_ + "/d" + std::to_string(i);
        EXPECT_EQ(Exists(base + ".dmp"), i < 10) << i;
        EXPECT_EQ(Exists(base + ".extra"), i < 10) << i;
    }
    EXPECT_TRUE(Exists(root_ + "/old.memory.json.gz"));
}
