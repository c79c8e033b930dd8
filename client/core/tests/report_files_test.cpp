/*
 * Tests the report file helpers. It covers paths derived from dumpPath, the choice of settings
 * directory, directory creation and atomic replacement. It also covers moves within and across
 * file systems, moving a report under its lock, deletion, and the submission log. The tests set
 * the run-state globals directly and keep every file in a ScratchDir.
 */
#include "core/report_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/programs.h"
#include "core/report_lock.h"
#include "core/run_state.h"
#include "test_helpers.h"

TEST(ReportPaths, ReplaceExtensionUsesLastDotAnywhereInPath) {
    ScratchDir scratch;
    dumpPath = "/a/b/c.dmp";
    EXPECT_EQ(ReplaceExtension(".extra"), "/a/b/c.extra");
    dumpPath = "/a/b/c";
    // With no dot anywhere, the result is the empty path.
    EXPECT_EQ(ReplaceExtension(".extra"), "");
    dumpPath = "/a.b/c";
    // The last dot is searched in the whole path, so "/a.b/c" is cut inside the directory: "/a"
    // plus ".extra".
    EXPECT_EQ(ReplaceExtension(".extra"), "/a.extra");
    dumpPath = "/x/3f.tar.dmp";
    // Only the last extension is replaced, so "3f.tar" keeps its inner dot, and the new suffix may
    // itself contain dots.
    EXPECT_EQ(ReplaceExtension(".memory.json.gz"), "/x/3f.tar.memory.json.gz");
}

TEST(ReportPaths, LocalIdIsFileNameWithoutLastExtension) {
    ScratchDir scratch;
    dumpPath = "/a/b/c.dmp";
    EXPECT_EQ(GetLocalId(), "c");
    dumpPath = "c.tar.dmp";
    EXPECT_EQ(GetLocalId(), "c.tar");
    dumpPath = "/a.b/c";
    // As with ReplaceExtension, a dot found only in a directory name gives no local id.
    EXPECT_EQ(GetLocalId(), "");
}

TEST(ReportPaths, SettingsPathFromDataDirectoryOrHome) {
    {
        ScopedEnv data("ORV_WRECKPOST_DATA_DIRECTORY", "/data/Mixed Case");
        // A non-empty data directory is used as given, with its case and spaces kept, and the
        // names are ignored.
        EXPECT_EQ(ComposeSettingsPath("MyApp", "VendorCo"), "/data/Mixed Case");
    }
    // An empty ORV_WRECKPOST_DATA_DIRECTORY counts as unset, which falls back to HOME.
    ScopedEnv data("ORV_WRECKPOST_DATA_DIRECTORY", "");
    {
        ScopedEnv home("HOME", "/home/u");
        // Under HOME the vendor and product are lowercased and joined as ".vendorco/myapp".
        // Without a vendor, the product itself takes the dot.
        EXPECT_EQ(ComposeSettingsPath("MyApp", "VendorCo"), "/home/u/.vendorco/myapp/Crash Reports");
        EXPECT_EQ(ComposeSettingsPath("MyApp", ""), "/home/u/.myapp/Crash Reports");
    }
    ScopedEnv noHome("HOME", nullptr);
    // With neither HOME nor a data directory, no path can be formed and the result is empty.
    EXPECT_EQ(ComposeSettingsPath("MyApp", "VendorCo"), "");
}

TEST(ReportFiles, EnsureDirectoryAcceptsExistingButNotMissingParentOrFile) {
    ScratchDir scratch;
    std::string dir = scratch / "d";
    EXPECT_TRUE(EnsureDirectory(dir));
    struct stat info;
    ASSERT_EQ(stat(dir.c_str(), &info), 0);
    // The new directory must be accessible to its owner only (0700).
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // An existing directory is accepted. A missing parent is not created, and an existing regular
    // file fails.
    EXPECT_TRUE(EnsureDirectory(dir));
    EXPECT_FALSE(EnsureDirectory(scratch / "missing/d"));
    WriteText(scratch / "f", "x");
    EXPECT_FALSE(EnsureDirectory(scratch / "f"));
}

TEST(ReportFiles, WriteFileAtomicallyReplacesAndLeavesNoTemporary) {
    ScratchDir scratch;
    std::string path = scratch / "target";
    WriteText(path, "old contents that are longer");
    ASSERT_TRUE(WriteFileAtomically(path, "new"));
    EXPECT_EQ(ReadText(path), "new");
    // Only the target is left in the directory.
    std::string listing = scratch / "listing";
    // ls -A lists hidden files too, so a leftover dot-named temporary would show. The listing file
    // appears because the shell creates it before ls runs.
    std::string command = "ls -A '" + scratch.path() + "' > '" + listing + "'";
    ASSERT_EQ(system(command.c_str()), 0);
    EXPECT_EQ(ReadText(listing), "listing\ntarget\n");
}

TEST(ReportFiles, WriteFileAtomicallyKeepsTheTargetsModeOrUsesTheUmask) {
    ScratchDir scratch;
    std::string target = scratch / "event";
    struct stat info;
    for (mode_t mode : {mode_t(0600), mode_t(0640), mode_t(0755)}) {
        WriteText(target, "old");
        ASSERT_EQ(chmod(target.c_str(), mode), 0);
        ASSERT_TRUE(WriteFileAtomically(target, "new"));
        ASSERT_EQ(stat(target.c_str(), &info), 0);
        // Each replacement carries the target's permission bits over to the new file.
        EXPECT_EQ(info.st_mode & 07777, mode);
    }
    mode_t saved = umask(027);
    EXPECT_TRUE(WriteFileAtomically(scratch / "fresh", "x"));
    umask(saved);
    ASSERT_EQ(stat((scratch / "fresh").c_str(), &info), 0);
    // A new file gets 0666 masked by the umask: 0666 & ~027 = 0640.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST(ReportFiles, WriteFileAtomicallyFailureKeepsOldFile) {
    // root ignores directory write permission, so a read-only directory would not make the write
    // fail.
    if (geteuid() == 0) {
        // root writes into read-only directories; use a missing one instead.
        ScratchDir scratch;
        EXPECT_FALSE(WriteFileAtomically(scratch / "missing/target", "x"));
        return;
    }
    ScratchDir scratch;
    std::string dir = scratch / "ro";
    ASSERT_TRUE(EnsureDirectory(dir));
    WriteText(dir + "/target", "old");
    // Mode 0500 removes write permission on the directory, so no temporary can be created beside
    // the target.
    chmod(dir.c_str(), 0500);
    EXPECT_FALSE(WriteFileAtomically(dir + "/target", "new"));
    chmod(dir.c_str(), 0700);
    EXPECT_EQ(ReadText(dir + "/target"), "old");
}

TEST(ReportFiles, MoveFileRenamesWithinFileSystem) {
    ScratchDir scratch;
    WriteText(scratch / "a", "payload");
    EXPECT_TRUE(MoveFile(scratch / "a", scratch / "b"));
    EXPECT_FALSE(IsRegularFile(scratch / "a"));
    EXPECT_EQ(ReadText(scratch / "b"), "payload");
    // A missing source fails and creates no destination.
    EXPECT_FALSE(MoveFile(scratch / "missing", scratch / "c"));
    EXPECT_FALSE(IsRegularFile(scratch / "c"));
}

TEST(ReportFiles, MoveFileAcrossFileSystemsCopiesWholeFilesOnly) {
    // /dev/shm is a tmpfs on Linux; skip where it is the same device.
    ScratchDir scratch;
    char shmTemplate[] = "/dev/shm/wp-move-XXXXXX";
    if (!mkdtemp(shmTemplate)) GTEST_SKIP() << "no /dev/shm";
    std::string other = shmTemplate;
    struct stat a, b;
    ASSERT_EQ(stat(scratch.path().c_str(), &a), 0);
    ASSERT_EQ(stat(other.c_str(), &b), 0);
    // With equal st_dev, rename would succeed and the copy branch would never run.
    if (a.st_dev == b.st_dev) {
        rmdir(other.c_str());
        GTEST_SKIP() << "scratch and /dev/shm share a file system";
    }
    WriteText(scratch / "dump.dmp", std::string(100000, 'z'));
    chmod((scratch / "dump.dmp").c_str(), 0640);
    EXPECT_TRUE(MoveFile(scratch / "dump.dmp", other + "/dump.dmp"));
    EXPECT_FALSE(IsRegularFile(scratch / "dump.dmp"));
    EXPECT_EQ(ReadText(other + "/dump.dmp"), std::string(100000, 'z'));
    struct stat moved;
    ASSERT_EQ(stat((other + "/dump.dmp").c_str(), &moved), 0);
    // The copy keeps the source's permission bits (0640).
    EXPECT_EQ(moved.st_mode & 0777, 0640u);
    // Neither a directory nor a FIFO is copied (nor waited on).
    ASSERT_TRUE(EnsureDirectory(scratch / "dir"));
    EXPECT_FALSE(MoveFile(scratch / "dir", other + "/dir"));
    ASSERT_EQ(mkfifo((scratch / "fifo").c_str(), 0600), 0);
    // This call would hang if the FIFO were opened for a blocking read.
    EXPECT_FALSE(MoveFile(scratch / "fifo", other + "/fifo"));
    // A source that vanished leaves an older destination as it was.
    WriteText(other + "/stale", "old");
    // The older destination is not truncated before the source is found.
    EXPECT_FALSE(MoveFile(scratch / "gone", other + "/stale"));
    EXPECT_EQ(ReadText(other + "/stale"), "old");
    std::string command = "rm -rf '" + other + "'";
    ASSERT_EQ(system(command.c_str()), 0);
}

// The report moves under its lock and stays locked; a report another run
// holds is not moved at all.
TEST(ReportFiles, MoveReportIntoHoldsTheReportsLock) {
    ScratchDir scratch;
    ASSERT_TRUE(EnsureDirectory(scratch / "pending"));
    dumpPath = scratch / "r.dmp";
    extraPath = scratch / "r.extra";
    memoryReportPath.clear();
    WriteText(dumpPath, "dump");
    WriteText(extraPath, "{}");

    // A lock held through another open description makes the move refuse with ErrorExtraFileMove,
    // and both files stay where they were.
    int other = LockReport(extraPath);
    ASSERT_GE(other, 0);
    EXPECT_EQ(MoveReportInto(scratch / "pending"), "ErrorExtraFileMove");
    EXPECT_TRUE(IsRegularFile(scratch / "r.dmp"));
    EXPECT_TRUE(IsRegularFile(scratch / "r.extra"));
    UnlockReport(other);

    EXPECT_EQ(MoveReportInto(scratch / "pending"), "");
    // After a successful move, the path globals point into the pending directory.
    EXPECT_EQ(dumpPath, scratch / "pending/r.dmp");
    EXPECT_EQ(extraPath, scratch / "pending/r.extra");
    EXPECT_EQ(ReadText(dumpPath), "dump");
    // The moving run still holds the lock after the rename, because flock follows the file, so a
    // new LockReport through another description fails.
    EXPECT_EQ(LockReport(extraPath), -1);
}

TEST(ReportFiles, DeleteReportFilesHonoursNoDeleteSwitch) {
    ScratchDir scratch;
    dumpPath = scratch / "r.dmp";
    extraPath = scratch / "r.extra";
    memoryReportPath = "";
    WriteText(dumpPath, "d");
    WriteText(extraPath, "e");
    WriteText(scratch / "r.retry", "Attempts=1\nLastAttempt=5\n");
    {
        // With the switch set to "1", every file is kept, the retry record included.
        ScopedEnv keep("ORV_WRECKPOST_NO_DELETE_DUMP", "1");
        DeleteReportFiles();
        EXPECT_TRUE(IsRegularFile(dumpPath));
        EXPECT_TRUE(IsRegularFile(extraPath));
        EXPECT_TRUE(IsRegularFile(scratch / "r.retry"));
    }
    {
        ScopedEnv emptyKeep("ORV_WRECKPOST_NO_DELETE_DUMP", "");
        // An empty switch counts as unset. The memory report is deleted too once memoryReportPath
        // names it.
        memoryReportPath = scratch / "r.memory.json.gz";
        WriteText(memoryReportPath, "m");
        DeleteReportFiles();
        EXPECT_FALSE(IsRegularFile(dumpPath));
        EXPECT_FALSE(IsRegularFile(extraPath));
        EXPECT_FALSE(IsRegularFile(memoryReportPath));
        EXPECT_FALSE(IsRegularFile(scratch / "r.retry"));  // the retry record goes with them
    }
}

TEST(SubmitLog, LinesAreBracketedTimeThenMessageAndAppend) {
    ScratchDir scratch;
    // Before OpenSubmitLog the stream has no buffer, so this line is dropped.
    LogMessage("before open goes nowhere");
    settingsPath = scratch.path();
    // The existing log is appended to, not truncated.
    WriteText(scratch / "submit.log", "earlier line\n");
    OpenSubmitLog();
    LogMessage("first");
    LogMessage("second");
    std::string log = ReadText(scratch / "submit.log");
    ASSERT_EQ(log.rfind("earlier line\n[", 0), 0u) << log;
    // 13 is the length of "earlier line\n", so parsing starts at the first new line.
    std::istringstream lines(log.substr(13));
    std::string line;
    for (const char* expected : {"first", "second"}) {
        ASSERT_TRUE(std::getline(lines, line));
        ASSERT_EQ(line[0], '[');
        size_t close = line.find("] ");
        ASSERT_NE(close, std::string::npos);
        // Requiring close > 1 demands at least one character between "[" and "] ".
        EXPECT_GT(close, 1u) << "time text missing";
        EXPECT_EQ(line.substr(close + 2), expected);
    }
    EXPECT_FALSE(std::getline(lines, line));
}

TEST(SubmitLog, ChildProgramsDoNotInheritTheOpenLog) {
    ScratchDir scratch;
    settingsPath = scratch.path();
    OpenSubmitLog();
    LogMessage("open");
    std::string script = scratch / "list-fds";
    std::string listing = scratch / "fds";
    // In the script, $$ is the shell's own pid, so the listing shows the descriptors the child
    // inherited.
    WriteText(script, "#!/bin/sh\nls -l /proc/$$/fd > '" + listing + "'\n");
    chmod(script.c_str(), 0755);
    ASSERT_TRUE(RunProgram(script, {}, true));
    std::string fds = ReadText(listing);
    // The listing names its own output, so a leaked log would show as well.
    ASSERT_NE(fds.find(listing), std::string::npos) << fds;
    // No entry may point at submit.log, so the log's descriptor must not survive exec.
    EXPECT_EQ(fds.find("submit.log"), std::string::npos) << fds;
    // The parent's stream keeps writing after the child ran.
    LogMessage("still writable");
    EXPECT_NE(ReadText(scratch / "submit.log").find("] still writable\n"), std::string::npos);
}

TEST(SubmitLog, UnopenableLogSwallowsLines) {
    ScratchDir scratch;
    settingsPath = scratch / "missing";
    OpenSubmitLog();
    LogMessage("nowhere");
    // A failed open creates neither the directory nor the file.
    EXPECT_FALSE(IsRegularFile(scratch / "missing/submit.log"));
    // Reopening elsewhere works after a failed open.
    settingsPath = scratch.path();
    // A failed open does not stop a later open at another path.
    OpenSubmitLog();
    LogMessage("here");
    EXPECT_NE(ReadText(scratch / "submit.log").find("] here\n"), std::string::npos);
}
