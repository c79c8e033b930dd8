// Start-up of the toolkit and the error reporter's dialogs, on a real display.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <string>

#include "core/run_state.h"
#include "ui/error_reporting.h"

namespace {

class InterfaceStart : public ::testing::Test {
protected:
    // Each test points programArgv at a one-entry argv that holds only the program name.
    void SetUp() override {
        ResetRunState();
        argv_[0] = name_;
        argv_[1] = nullptr;
        programArgc = 1;
        programArgv = argv_;
        // Set here as well as in TearDown, so each test starts left to right whatever ran before
        // it.
        gtk_widget_set_default_direction(GTK_TEXT_DIR_LTR);
    }
    void TearDown() override {
        // The direction is process-wide; later tests expect the default.
        gtk_widget_set_default_direction(GTK_TEXT_DIR_LTR);
        ResetRunState();
    }

    // A writable array because argv entries are char*; ten bytes hold "wreckpost" and its
    // terminator.
    char name_[10] = "wreckpost";
    char* argv_[2];
};

// What the message dialog showed when it was found.
struct SeenDialog {
    bool found = false;
    std::string text;
    std::string title;
    bool markup = true;
    bool modal = false;
    GtkMessageType type = GTK_MESSAGE_OTHER;
};

// Polls for the modal message dialog, records it and closes it like a user.
gboolean CloseMessageDialog(gpointer data) {
    // Runs as a timeout while the dialog's own loop is running, which is the only time a mapped
    // message dialog can be found.
    SeenDialog* seen = static_cast<SeenDialog*>(data);
    GList* windows = gtk_window_list_toplevels();
    GtkWidget* dialog = nullptr;
    for (GList* w = windows; w; w = w->next)
        if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data)))
            dialog = GTK_WIDGET(w->data);
    g_list_free(windows);
    // Keeps polling every interval until the dialog has been mapped.
    if (!dialog) return G_SOURCE_CONTINUE;
    gchar* text = nullptr;
    gboolean markup = TRUE;
    GtkMessageType type = GTK_MESSAGE_OTHER;
    // The property list ends with nullptr; the returned text is a copy that must be freed.
    g_object_get(dialog, "text", &text, "use-markup", &markup, "message-type", &type, nullptr);
    seen->found = true;
    seen->text = text ? text : "";
    g_free(text);
    seen->markup = markup;
    seen->type = type;
    seen->modal = gtk_window_get_modal(GTK_WINDOW(dialog));
    const char* title = gtk_window_get_title(GTK_WINDOW(dialog));
    seen->title = title ? title : "";
    // The CLOSE response ends the dialog's run, so the call under test returns.
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
    // Removing the source after one hit stops it from closing any later dialog.
    return G_SOURCE_REMOVE;
}

}  // namespace

// Blocks two signals the way a crashed application might leave them, then checks that
// InitInterface removes both from the mask.
TEST_F(InterfaceStart, UnblocksSignalsTheCrashedApplicationBlocked) {
    sigset_t blocked, current;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGUSR1);
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &blocked, nullptr), 0);
    ASSERT_TRUE(InitInterface());
    ASSERT_EQ(sigprocmask(SIG_BLOCK, nullptr, &current), 0);
    EXPECT_FALSE(sigismember(&current, SIGTERM));
    EXPECT_FALSE(sigismember(&current, SIGUSR1));
    EXPECT_TRUE(interfaceReady);
}

TEST_F(InterfaceStart, OnlyExactlyYesSwitchesToRightToLeft) {
    // The match is exact and case-sensitive, so differing case, a space at either end, "no" and
    // the empty string all stay left to right.
    for (const char* value : {"no", "Yes", "yes ", " yes", "YES", ""}) {
        localizedStrings["isRTL"] = value;
        ASSERT_TRUE(InitInterface());
        EXPECT_EQ(gtk_widget_get_default_direction(), GTK_TEXT_DIR_LTR) << "'" << value << "'";
    }
    localizedStrings.erase("isRTL");
    ASSERT_TRUE(InitInterface());
    EXPECT_EQ(gtk_widget_get_default_direction(), GTK_TEXT_DIR_LTR);

    localizedStrings["isRTL"] = "yes";
    ASSERT_TRUE(InitInterface());
    EXPECT_EQ(gtk_widget_get_default_direction(), GTK_TEXT_DIR_RTL);
    // Widgets made afterwards, such as the dialog's, lay out right to left.
    GtkWidget* label = gtk_label_new("x");
    // Sinks the floating reference so that the unref frees the unparented label.
    g_object_ref_sink(label);
    EXPECT_EQ(gtk_widget_get_direction(label), GTK_TEXT_DIR_RTL);
    g_object_unref(label);
}

TEST_F(InterfaceStart, ErrorDialogShowsWrappedMessageLiterally) {
    ASSERT_TRUE(InitInterface());
    localizedStrings["WreckpostErrorText"] = "DemoApp failed: %s";
    localizedStrings["WreckpostTitle"] = "DemoVendor Crash Reporter";
    SeenDialog seen;
    // The 20 ms poll is installed before NotifyError blocks; if no dialog was found, the source is
    // still live and is removed so it cannot touch seen after the test ends.
    guint source = g_timeout_add(20, CloseMessageDialog, &seen);
    // The expected text shows the argument placed once into the template's %s and displayed as
    // plain text, with its own %s, %n and tags left untouched.
    NotifyError("50% <b>%s</b> %n");  // returns once the dialog is closed
    if (!seen.found) g_source_remove(source);
    ASSERT_TRUE(seen.found);
    EXPECT_EQ(seen.text, "DemoApp failed: 50% <b>%s</b> %n");
    EXPECT_FALSE(seen.markup);
    EXPECT_EQ(seen.type, GTK_MESSAGE_ERROR);
    EXPECT_TRUE(seen.modal);
    EXPECT_EQ(seen.title, "DemoVendor Crash Reporter");
}

TEST_F(InterfaceStart, NoReportMessageUsesItsOwnTextUnwrapped) {
    ASSERT_TRUE(InitInterface());
    localizedStrings["WreckpostErrorText"] = "Wrapped: %s";
    localizedStrings["WreckpostDefault"] = "Nothing to report <i>here</i>";
    localizedStrings["WreckpostTitle"] = "Crash Reporter";
    SeenDialog seen;
    guint source = g_timeout_add(20, CloseMessageDialog, &seen);
    ShowNoReportMessage();
    if (!seen.found) g_source_remove(source);
    ASSERT_TRUE(seen.found);
    EXPECT_EQ(seen.text, "Nothing to report <i>here</i>");
    EXPECT_FALSE(seen.markup);
    EXPECT_EQ(seen.title, "Crash Reporter");
}

TEST_F(InterfaceStart, AutomaticSubmissionShowsNoDialog) {
    ASSERT_TRUE(InitInterface());
    autoSubmit = true;
    SeenDialog seen;
    guint source = g_timeout_add(20, CloseMessageDialog, &seen);
    NotifyError("anything");  // a dialog would run the loop and be found
    // Removed unconditionally because, with no dialog loop running, the timeout never fired.
    g_source_remove(source);
    EXPECT_FALSE(seen.found);
}
