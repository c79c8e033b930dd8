/*
 * Tests MakeRandomUuid and BuildCrashPing end to end, using a scratch directory and a shell script
 * standing in for beaconer. Each test first reaps leftover children, resets the run state and
 * points programArgv and pingPath into the scratch directory. BeaconerArguments then waits for the
 * started script and reads back the arguments it recorded. The failure cases check that members
 * taken before the failure stay removed, that no ping file is left behind and, through
 * NoChildProcess, that no process was started.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/run_state.h"
#include "ping/ping_dispatch.h"

namespace {

// The third group starts with the version digit 4 and the fourth with 8, 9, a or b, matching the
// bits MakeRandomUuid forces.
const std::regex kUuidPattern("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

TEST(RandomUuid, VersionFourTextAndNoRepeats) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string id = MakeRandomUuid();
        ASSERT_EQ(id.size(), 36u);
        ASSERT_TRUE(std::regex_match(id, kUuidPattern)) << id;
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        seen.insert(id);
    }
    // With 122 random bits per identifier, a repeat within a thousand draws would point at the
    // random source rather than at chance.
    EXPECT_EQ(seen.size(), 1000u);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> ListDirectory(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return names;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    return names;
}

// True when this process has no child at all, running or ended: proof that
// no beaconer was started.
bool NoChildProcess() {
    // With WNOHANG, a running child makes waitpid return 0 and an ended, unreaped child makes it
    // return its pid, so only -1 with ECHILD means there is none.
    errno = 0;
    return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// A scratch directory standing for wreckpost's own: programArgv[0] names a
// "wreckpost" in it, so beaconer is looked up beside it. The fake beaconer
// records its argument count and arguments.
class PingDispatch : public ::testing::Test {
protected:
    void SetUp() override {
        // Children left by an earlier test are reaped first, so NoChildProcess sees only what this
        // test starts.
        while (waitpid(-1, nullptr, 0) > 0) {
        }
        // mkdtemp replaces the XXXXXX in place, so pattern then holds the created path.
        char pattern[] = "/tmp/ping-dispatch-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ResetRunState();
        self_ = dir_ + "/wreckpost";
        // argv_ points into self_'s buffer, so self_ must not change while programArgv is in use.
        // argv_[1] keeps the array null-terminated.
        argv_[0] = self_.data();
        argv_[1] = nullptr;
        programArgc = 1;
        programArgv = argv_;
        pingPath = dir_ + "/pings";
        // The ping directory exists by default; the tests that need it absent or unwritable change
        // it afterwards.
        ASSERT_EQ(mkdir(pingPath.c_str(), 0700), 0);
        // The dump need not exist. The crashId expected below, 3f1e0c2a-report, is this file name
        // without ".dmp".
        dumpPath = dir_ + "/crash.d/3f1e0c2a-report.dmp";
        record_ = dir_ + "/beaconer.args";
        std::ofstream script(dir_ + "/beaconer");
        // The script records its argument count and then each argument on its own line. It writes
        // to a temporary file and renames it, so the record appears whole.
        script << "#!/bin/sh\n"
               << "{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } > \"" << record_ << ".tmp\"\n"
               << "mv \"" << record_ << ".tmp\" \"" << record_ << "\"\n";
        script.close();
        // Owner execute permission is what lets the script be started as beaconer.
        ASSERT_EQ(chmod((dir_ + "/beaconer").c_str(), 0700), 0);
    }

    void TearDown() override {
        // Reaping before deletion waits out any beaconer still writing into the directory.
        while (waitpid(-1, nullptr, 0) > 0) {
        }
        ResetRunState();
        std::string command = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }

    // Holds every field BuildCrashPing reads, plus the three telemetry members that decide whether
    // a ping goes out. ServerURL is not taken and must survive.
    static Json::Value Annotations() {
        Json::Value a(Json::objectValue);
        a["ProductName"] = "DemoApp";
        a["Vendor"] = "DemoVendor";
        a["Version"] = "1.0";
        a["BuildID"] = "20261208000000";
        a["ReleaseChannel"] = "nightly";
        a["ServerURL"] = "http://127.0.0.1:9/submit";
        a["TelemetryClientId"] = "client-1";
        a["TelemetryServerURL"] = "http://127.0.0.1:8";
        a["TelemetrySessionId"] = "session-2";
        return a;
    }

    // Waits for the started beaconer to end and returns what it recorded.
    std::vector<std::string> BeaconerArguments() {
        int status = 0;
        // Any child will do, since each test has at most one beaconer running at a time. When none
        // was started, the expectation fails and the record read back is empty.
        EXPECT_GT(waitpid(-1, &status, 0), 0) << "beaconer was not started";
        std::vector<std::string> lines;
        std::istringstream in(ReadFile(record_));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    std::string dir_;
    std::string self_;
    std::string record_;
    char* argv_[2] = {nullptr, nullptr};
};

TEST_F(PingDispatch, WritesThePingAndStartsBeaconer) {
    Json::Value annotations = Annotations();
    // A slash in a value becomes an extra path level in the URL, and a space goes in unencoded, as
    // the expected URL below shows.
    annotations["ReleaseChannel"] = "night/ly";  // inserted unescaped
    annotations["Version"] = "1.0 beta";
    std::string pingId;
    ASSERT_TRUE(BuildCrashPing(annotations, "abc123", pingId));
    ASSERT_TRUE(std::regex_match(pingId, kUuidPattern)) << pingId;

    const std::string file = pingPath + "/" + pingId + ".json";
    const std::vector<std::string> args = BeaconerArguments();
    ASSERT_EQ(args.size(), 3u);
    // 2 is the argument count: the URL and the ping file.
    EXPECT_EQ(args[0], "2");
    EXPECT_EQ(args[1], "http://127.0.0.1:8/submit/telemetry/" + pingId +
                           "/crash/DemoApp/1.0 beta/night/ly/20261208000000?v=4");
    EXPECT_EQ(args[2], file);

    const std::string text = ReadFile(file);
    ASSERT_FALSE(text.empty());
    // The writer emits the document without a trailing newline.
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(ListDirectory(pingPath).size(), 1u);
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "the client id is nobody else's business";
    Json::Value doc;
    ASSERT_TRUE(Json::Reader().parse(text, doc));
    EXPECT_EQ(doc["id"], Json::Value(pingId));
    EXPECT_EQ(doc["clientId"], Json::Value("client-1"));
    EXPECT_EQ(doc["payload"]["sessionId"], Json::Value("session-2"));
    EXPECT_EQ(doc["payload"]["crashId"], Json::Value("3f1e0c2a-report"));
    EXPECT_EQ(doc["payload"]["minidumpSha256Hash"], Json::Value("abc123"));
    EXPECT_EQ(doc["application"]["channel"], Json::Value("night/ly"));
    EXPECT_EQ(doc["application"]["version"], Json::Value("1.0 beta"));

    // The telemetry members are gone for the rest of the run; the rest stays.
    for (const char* name : {"TelemetryClientId", "TelemetryServerURL", "TelemetrySessionId"}) {
        EXPECT_FALSE(annotations.isMember(name)) << name;
    }
    // Members other than the three telemetry ones stay in place, ServerURL among them.
    EXPECT_EQ(annotations["ServerURL"], Json::Value("http://127.0.0.1:9/submit"));
}

TEST_F(PingDispatch, MissingAnnotationsBecomeNullMembers) {
    Json::Value annotations = Annotations();
    annotations.removeMember("BuildID");
    annotations.removeMember("ReleaseChannel");
    std::string pingId;
    ASSERT_TRUE(BuildCrashPing(annotations, "", pingId));
    BeaconerArguments();
    // TakePingInputs reads BuildID and ReleaseChannel with operator[], which inserted them as null
    // members.
    ASSERT_TRUE(annotations.isMember("BuildID"));
    EXPECT_TRUE(annotations["BuildID"].isNull());
    EXPECT_TRUE(annotations["ReleaseChannel"].isNull());

    Json::Value doc;
    ASSERT_TRUE(Json::Reader().parse(ReadFile(pingPath + "/" + pingId + ".json"), doc));
    // A null annotation becomes an empty string in the application block, but stays null in the
    // metadata because BuildID is allowlisted.
    EXPECT_EQ(doc["application"]["buildId"], Json::Value(""));
    ASSERT_TRUE(doc["payload"]["metadata"].isMember("BuildID"));
    EXPECT_TRUE(doc["payload"]["metadata"]["BuildID"].isNull());
    EXPECT_EQ(doc["payload"]["minidumpSha256Hash"], Json::Value(""));
}

TEST_F(PingDispatch, TwoPingsHaveDifferentIdentifiers) {
    Json::Value first = Annotations();
    Json::Value second = Annotations();
    std::string a, b;
    ASSERT_TRUE(BuildCrashPing(first, "", a));
    BeaconerArguments();
    ASSERT_TRUE(BuildCrashPing(second, "", b));
    BeaconerArguments();
    EXPECT_NE(a, b);
    // Each ping gets its own file, named after its identifier.
    EXPECT_EQ(ListDirectory(pingPath).size(), 2u);
}

TEST_F(PingDispatch, MissingTelemetryMembersSendNothing) {
    struct Case {
        const char* missing;
        std::vector<const char*> removed;  // taken before the missing one
        std::vector<const char*> kept;
    };
    // Members are taken in the order client id, server URL, session id, so each case lists what
    // came before the missing one and what came after it.
    const Case cases[] = {
        {"TelemetryClientId", {}, {"TelemetryServerURL", "TelemetrySessionId"}},
        {"TelemetryServerURL", {"TelemetryClientId"}, {"TelemetrySessionId"}},
        {"TelemetrySessionId", {"TelemetryClientId", "TelemetryServerURL"}, {}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.missing);
        Json::Value annotations = Annotations();
        // BuildID is removed so that, had the reads after the takes run, operator[] would have put
        // it back; the check below proves they did not.
        annotations.removeMember("BuildID");
        annotations.removeMember(tc.missing);
        std::string pingId = "untouched";
        EXPECT_FALSE(BuildCrashPing(annotations, "h", pingId));
        EXPECT_EQ(pingId, "untouched");
        for (const char* name : tc.removed) EXPECT_FALSE(annotations.isMember(name)) << name;
        for (const char* name : tc.kept) EXPECT_TRUE(annotations.isMember(name)) << name;
        EXPECT_FALSE(annotations.isMember("BuildID")) << "ended before the reads";
        EXPECT_TRUE(ListDirectory(pingPath).empty());
        EXPECT_TRUE(NoChildProcess());
    }
}

TEST_F(PingDispatch, EmptyServerUrlSendsNothing) {
    Json::Value annotations = Annotations();
    annotations["TelemetryServerURL"] = "";
    // Version is removed for the same reason. The URL check comes after all takes and reads, so
    // Version reappears as a null member.
    annotations.removeMember("Version");
    std::string pingId = "untouched";
    EXPECT_FALSE(BuildCrashPing(annotations, "h", pingId));
    EXPECT_EQ(pingId, "untouched");
    EXPECT_FALSE(annotations.isMember("TelemetrySessionId"));
    EXPECT_TRUE(annotations.isMember("Version")) << "read before the URL test";
    EXPECT_TRUE(ListDirectory(pingPath).empty());
    EXPECT_TRUE(NoChildProcess());
}

TEST_F(PingDispatch, NoPingDirectorySendsNothing) {
    // An absent directory fails at open, and an empty path is refused before any file is written.
    // Either way the client id has already been taken.
    for (const std::string& where : {dir_ + "/absent", std::string()}) {
        SCOPED_TRACE("pingPath=" + where);
        pingPath = where;
        Json::Value annotations = Annotations();
        std::string pingId = "untouched";
        EXPECT_FALSE(BuildCrashPing(annotations, "h", pingId));
        EXPECT_EQ(pingId, "untouched");
        EXPECT_FALSE(annotations.isMember("TelemetryClientId"));
        EXPECT_TRUE(NoChildProcess());
    }
    // The ping code must not create the missing directory.
    EXPECT_FALSE(access((dir_ + "/absent").c_str(), F_OK) == 0);
}

TEST_F(PingDispatch, UnwritablePingDirectorySendsNothing) {
    // Permission bits do not stop root, so for root a regular file is put at pingPath instead, and
    // the open fails because a path component is not a directory.
    if (geteuid() == 0) {
        // Root writes anywhere; a file where the directory should be is
        // refused to everyone.
        ASSERT_EQ(rmdir(pingPath.c_str()), 0);
        std::ofstream(pingPath) << "not a directory";
    } else {
        ASSERT_EQ(chmod(pingPath.c_str(), 0500), 0);
    }
    Json::Value annotations = Annotations();
    std::string pingId = "untouched";
    EXPECT_FALSE(BuildCrashPing(annotations, "h", pingId));
    EXPECT_EQ(pingId, "untouched");
    EXPECT_TRUE(NoChildProcess());
    // Restores write access so TearDown can delete the directory; in the root case, where pingPath
    // is a file, the chmod does no harm.
    chmod(pingPath.c_str(), 0700);
}

TEST_F(PingDispatch, FailedWriteLeavesNoPartialPing) {
    // A file size limit makes the write fail as a full disk would.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    // Ignoring SIGXFSZ turns an over-limit write into a failed write instead of a signal that
    // would kill the test process.
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    // A 16-byte limit lets the first write put some bytes on disk and makes a later one fail, so a
    // partial file exists until WritePingFile removes it.
    small.rlim_cur = 16;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

    Json::Value annotations = Annotations();
    std::string pingId = "untouched";
    bool sent = BuildCrashPing(annotations, "h", pingId);

    // The old limit and handler are restored before the checks, so nothing after this point runs
    // under the 16-byte limit.
    setrlimit(RLIMIT_FSIZE, &old);
    sigaction(SIGXFSZ, &previous, nullptr);
    EXPECT_FALSE(sent);
    EXPECT_EQ(pingId, "untouched");
    EXPECT_TRUE(ListDirectory(pingPath).empty());
    EXPECT_TRUE(NoChildProcess());
}

// Annotations that are not an object are refused before any member is taken, for an array and for
// null alike.
TEST_F(PingDispatch, AnnotationsThatAreNotAnObject) {
    Json::Value array(Json::arrayValue);
    array.append("TelemetryClientId");
    std::string pingId = "untouched";
    EXPECT_FALSE(BuildCrashPing(array, "", pingId));
    Json::Value null;
    EXPECT_FALSE(BuildCrashPing(null, "", pingId));
    EXPECT_EQ(pingId, "untouched");
    EXPECT_TRUE(NoChildProcess());
}

}  // namespace
