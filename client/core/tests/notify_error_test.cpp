/*
 * Tests NotifyError before the interface exists, when messages go to standard output, and checks
 * that InitInterface fails without a display. Each fixture test resets the run state and clears
 * interfaceReady, so no localized strings or automatic-submit flag can carry over from another
 * test.
 */
#include <gtest/gtest.h>

#include "core/run_state.h"
#include "test_helpers.h"
#include "ui/error_reporting.h"

// Before the interface is up, errors go to standard output.
class NotifyBeforeInterface : public ::testing::Test {
protected:
    void SetUp() override {
        ResetRunState();
        interfaceReady = false;
    }
    void TearDown() override { ResetRunState(); }

    std::string Printed(const std::string& message) {
        testing::internal::CaptureStdout();
        NotifyError(message);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(NotifyBeforeInterface, PrintsBareOrWrappedMessage) {
    EXPECT_EQ(Printed("Couldn't read configuration."), "Error: Couldn't read configuration.\n");
    localizedStrings["WreckpostErrorText"] = "App failed: %s (sorry)";
    EXPECT_EQ(Printed("disk full"), "Error: App failed: disk full (sorry)\n");
}

TEST_F(NotifyBeforeInterface, FormatSpecifiersAreNeverInterpreted) {
    // The message replaces the first %s, and neither the template nor the message is run through
    // printf formatting.
    localizedStrings["WreckpostErrorText"] = "%n%d %s %s %x";
    EXPECT_EQ(Printed("50% <b>%s</b>"), "Error: %n%d 50% <b>%s</b> %s %x\n");
}

TEST_F(NotifyBeforeInterface, WrappedTextIsCutAt2047Bytes) {
    localizedStrings["WreckpostErrorText"] = "> %s";
    std::string printed = Printed(std::string(3000, 'm'));
    // The limit covers the wrapped text: "> " is 2 bytes, leaving 2045 message bytes of 2047. The
    // "Error: " prefix and the newline fall outside it.
    EXPECT_EQ(printed, "Error: > " + std::string(2045, 'm') + "\n");
}

TEST_F(NotifyBeforeInterface, AutomaticSubmissionIsSilent) {
    autoSubmit = true;
    EXPECT_EQ(Printed("anything"), "");
}

TEST(InitInterfaceTest, NoDisplayFailsAndLeavesInterfaceDown) {
    // Clearing both DISPLAY and WAYLAND_DISPLAY leaves no display to connect to.
    ScopedEnv display("DISPLAY", nullptr);
    ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    ResetRunState();
    char name[] = "wreckpost";
    char* argv[] = {name, nullptr};
    programArgc = 1;
    programArgv = argv;
    interfaceReady = false;
    EXPECT_FALSE(InitInterface());
    EXPECT_FALSE(interfaceReady);
    ResetRunState();
}
