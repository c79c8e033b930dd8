#include "core/report_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>


#include "test_helpers.h"

// One run's lock excludes every other holder, in this process or another,
// survives a rename, ends with the holder, and never protects a name whose
// file was removed or replaced.
TEST(ReportLock, ExcludesOthersFollowsRenamesAndRefusesStaleNames) {
    ScratchDir scratch;
    std::string extra = scratch.path() + "/r.extra";
    WriteText(extra, "{}");

    int held = LockReport(extra);
    ASSERT_GE(held, 0);
    EXPECT_EQ(LockReport(extra), -1);
    pid_t child = fork();
    if (child == 0) _exit(LockReport(extra) == -1 ? 0 : 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::string moved = scratch.path() + "/moved.extra";
    ASSERT_EQ(rename(extra.c_str(), moved.c_str()), 0);
    EXPECT_EQ(LockReport(moved), -1);
    UnlockReport(held);
    held = LockReport(moved);
    EXPECT_GE(held, 0);
    UnlockReport(held);

    EXPECT_EQ(LockReport(extra), -1);  // no such file
    ASSERT_EQ(mkfifo(extra.c_str(), 0600), 0);
    EXPECT_EQ(LockReport(extra), -1);  // not a regular file, and no hang
    UnlockReport(-1);
}
