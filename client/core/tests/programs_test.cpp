/*
 * Tests how sibling program paths come from argv[0] or the running executable, and that child
 * programs get their arguments, inherit the environment and are waited for. FakeArgv installs a
 * one-element argument vector in programArgc and programArgv. WriteRecorder scripts let a test
 * read back exactly what a child received.
 */
#include "core/programs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/report_files.h"
#include "core/run_state.h"
#include "test_helpers.h"

namespace {

// A shell script that appends its arguments, one per line, to a log file.
void WriteRecorder(const std::string& path, const std::string& log) {
    // The last line records KEL_APP_FILE, or "unset" when it is absent, so each log also shows
    // that part of the child's environment. An empty argument shows as an empty line.
    WriteText(path, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> '" + log +
                        "'; done\necho \"KEL_APP_FILE=${KEL_APP_FILE-unset}\" >> '" + log + "'\n");
    chmod(path.c_str(), 0755);
}

struct FakeArgv {
    // argv[0] points into text, so the struct must stay alive while programArgv is used. Nothing
    // restores the earlier values when it goes away.
    explicit FakeArgv(const std::string& self) : text(self) {
        argv[0] = &text[0];
        argv[1] = nullptr;
        programArgc = 1;
        programArgv = argv;
    }
    std::string text;
    char* argv[2];
};

std::string SelfDirectory() {
    char buffer[4096];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink does not terminate the buffer, so the returned length bounds the string. On failure
    // the path is empty; rfind gives npos, npos + 1 wraps to 0, and the result is "".
    std::string path(buffer, length > 0 ? static_cast<size_t>(length) : 0);
    return path.substr(0, path.rfind('/') + 1);
}

}  // namespace

TEST(ProgramPath, SiblingOfTheProgramsOwnPath) {
    ScratchDir scratch;
    {
        FakeArgv argv("/opt/app/wreckpost");
        // An argv[0] ending in "wreckpost" gives the sibling in the same directory.
        EXPECT_EQ(GetProgramPath("stack-sifter"), "/opt/app/stack-sifter");
    }
    {
        // Started by name through PATH: beside the running executable, never
        // the current directory.
        FakeArgv argv("wreckpost");
        EXPECT_EQ(GetProgramPath("beaconer"), SelfDirectory() + "beaconer");
        // ProgramPath is the running test executable, not the bare argv[0].
        EXPECT_EQ(ProgramPath(), SelfDirectory() + "client_core_tests");
        EXPECT_EQ(ProgramDirectory() + "/", SelfDirectory());
    }
    {
        // The last occurrence counts, as in a directory named after it.
        FakeArgv argv("/wreckpost/bin/wreckpost");
        // With "wreckpost" in both a directory and the file name, replacing only the last
        // occurrence keeps the directory intact.
        EXPECT_EQ(GetProgramPath("beaconer"), "/wreckpost/bin/beaconer");
    }
}

TEST(ProgramPath, OtherNamesFallBackToTheExecutablesDirectory) {
    ScratchDir scratch;
    // An argv[0] that does not end in "wreckpost", and later no argv at all, both resolve beside
    // /proc/self/exe.
    FakeArgv argv("/usr/bin/crash-reporter");
    std::string expected = SelfDirectory() + "stack-sifter";
    // Rules out an empty SelfDirectory, which would make the fallback look like a bare name.
    ASSERT_NE(expected, "stack-sifter");
    EXPECT_EQ(GetProgramPath("stack-sifter"), expected);
    programArgv = nullptr;
    programArgc = 0;
    EXPECT_EQ(GetProgramPath("stack-sifter"), expected);
}

TEST(RunProgramTest, PassesArgumentsWaitsAndSurvivesMissingPrograms) {
    ScratchDir scratch;
    std::string log = scratch / "log";
    WriteRecorder(scratch / "prog", log);
    ASSERT_TRUE(RunProgram(scratch / "prog", {"one", "two words", ""}, true));
    // Waiting means the log is complete when RunProgram returns.
    EXPECT_EQ(ReadText(log), "one\ntwo words\n\nKEL_APP_FILE=unset\n");
    // A program that cannot be started still yields true.
    EXPECT_TRUE(RunProgram(scratch / "missing", {"x"}, true));
}

TEST(RunProgramTest, StackSifterGetsFullOnlyWhenAllThreadsAsked) {
    ScratchDir scratch;
    FakeArgv argv(scratch / "wreckpost");
    std::string log = scratch / "log";
    WriteRecorder(scratch / "stack-sifter", log);
    dumpPath = scratch / "r.dmp";
    {
        // An empty ORV_WRECKPOST_DUMP_ALL_THREADS counts as unset, so no --full is passed. A
        // non-empty value puts --full before the dump path.
        ScopedEnv all("ORV_WRECKPOST_DUMP_ALL_THREADS", "");
        RunStackSifter();
        EXPECT_EQ(ReadText(log), dumpPath + "\nKEL_APP_FILE=unset\n");
    }
    // Removing the log keeps the second run's lines apart from the first run's.
    unlink(log.c_str());
    {
        ScopedEnv all("ORV_WRECKPOST_DUMP_ALL_THREADS", "1");
        RunStackSifter();
        EXPECT_EQ(ReadText(log), "--full\n" + dumpPath + "\nKEL_APP_FILE=unset\n");
    }
}

TEST(Restart, ArgumentsStopAtFirstMissingOrEmptyIndex) {
    ScopedEnv a0("ORV_WRECKPOST_RESTART_ARG_0", "/usr/bin/app");
    ScopedEnv a1("ORV_WRECKPOST_RESTART_ARG_1", "-foo");
    ScopedEnv a2("ORV_WRECKPOST_RESTART_ARG_2", nullptr);
    ScopedEnv a3("ORV_WRECKPOST_RESTART_ARG_3", "never");
    // Index 2 is unset, so index 3 is never read even though it is set.
    EXPECT_EQ(CollectRestartArguments(), (std::vector<std::string>{"/usr/bin/app", "-foo"}));
    {
        ScopedEnv empty1("ORV_WRECKPOST_RESTART_ARG_1", "");
        EXPECT_EQ(CollectRestartArguments(), std::vector<std::string>{"/usr/bin/app"});
    }
    ScopedEnv none("ORV_WRECKPOST_RESTART_ARG_0", nullptr);
    EXPECT_TRUE(CollectRestartArguments().empty());
}

TEST(Restart, AppFileSettingReachesLaterChildren) {
    ScratchDir scratch;
    ScopedEnv restore("KEL_APP_FILE", nullptr);
    {
        ScopedEnv unset("ORV_WRECKPOST_RESTART_KEL_APP_FILE", "");
        // An empty setting succeeds without exporting KEL_APP_FILE. A non-empty one sets it in
        // this process, so later children inherit it.
        EXPECT_TRUE(ExportAppFileSetting());
        EXPECT_EQ(getenv("KEL_APP_FILE"), nullptr);
    }
    ScopedEnv set("ORV_WRECKPOST_RESTART_KEL_APP_FILE", "/x/app.ini");
    EXPECT_TRUE(ExportAppFileSetting());
    std::string log = scratch / "log";
    WriteRecorder(scratch / "prog", log);
    ASSERT_TRUE(RunProgram(scratch / "prog", {}, true));
    EXPECT_EQ(ReadText(log), "KEL_APP_FILE=/x/app.ini\n");
}
