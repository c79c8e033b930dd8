// Building the dialog: what the stored settings and the report turn into.
#include "ui/report_dialog.h"

#include <fstream>
#include <sstream>

#include "core/run_state.h"
#include "dialog_test_support.h"

namespace {

using RestoreTest = DialogTest;

// Every option below the send box.
void ExpectOptionsSensitive(bool details, bool emailEntrySensitive) {
    EXPECT_EQ(Sensitive(detailsButton), details);
    EXPECT_EQ(Sensitive(commentView), details);
    if (includeUrlCheck) {
        EXPECT_EQ(Sensitive(includeUrlCheck), details);
    }
    EXPECT_EQ(Sensitive(emailMeCheck), details);
    EXPECT_EQ(Sensitive(emailEntry), emailEntrySensitive);
}

bool Ticked(GtkWidget* check) {
    return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(check));
}

TEST_F(RestoreTest, NoSettingsFileLeavesEverythingOffAndShowsBothHints) {
    Build(SampleAnnotations());

    EXPECT_FALSE(Ticked(sendCheck));
    EXPECT_FALSE(Ticked(emailMeCheck));
    ASSERT_NE(includeUrlCheck, nullptr);
    EXPECT_TRUE(Ticked(includeUrlCheck));
    ExpectOptionsSensitive(false, false);
    EXPECT_EQ(LabelText(progressLabel), "");

    EXPECT_TRUE(commentHintShown);
    EXPECT_EQ(CommentText(), "Add a comment");
    EXPECT_TRUE(emailHintShown);
    EXPECT_EQ(EntryText(), "Enter your email address here");

    // The ticked URL box put the address back; no hint became an annotation.
    EXPECT_EQ(reportAnnotations["URL"].asString(), "https://example.org/page?q=1");
    EXPECT_FALSE(reportAnnotations.isMember("Comments"));
    EXPECT_FALSE(reportAnnotations.isMember("Email"));
    // Building reads the settings but never writes them.
    EXPECT_FALSE(SettingsFileExists());
}

TEST_F(RestoreTest, SettingsWithoutSubmitReportTickTheSendBox) {
    WriteSettings("EmailMe=0\n");
    Build(SampleAnnotations());

    EXPECT_TRUE(Ticked(sendCheck));
    ExpectOptionsSensitive(true, false);
    EXPECT_EQ(LabelText(progressLabel), "Your report will be sent on quit.");
}

TEST_F(RestoreTest, BooleanValuesAreTrueUnlessTheyStartWithZero) {
    WriteSettings("EmailMe=\nSubmitReport=0\nIncludeURL=0yes\n");
    Build(SampleAnnotations());
    EXPECT_TRUE(Ticked(emailMeCheck));
    EXPECT_FALSE(Ticked(sendCheck));
    EXPECT_FALSE(Ticked(includeUrlCheck));
    EXPECT_FALSE(reportAnnotations.isMember("URL"));

    ResetDialogState();
    WriteSettings("EmailMe=no\nSubmitReport=1\nIncludeURL=true\n");
    Build(SampleAnnotations());
    EXPECT_TRUE(Ticked(emailMeCheck));
    EXPECT_TRUE(Ticked(sendCheck));
    EXPECT_TRUE(Ticked(includeUrlCheck));
    ExpectOptionsSensitive(true, true);
}

TEST_F(RestoreTest, StoredEmailFillsTheEntryWithoutHint) {
    WriteSettings("Email=me@example.org\nEmailMe=1\nSubmitReport=1\n");
    Build(SampleAnnotations());

    EXPECT_FALSE(emailHintShown);
    EXPECT_EQ(EntryText(), "me@example.org");
    EXPECT_TRUE(Sensitive(emailEntry));
    EXPECT_EQ(reportAnnotations["Email"].asString(), "me@example.org");
}

TEST_F(RestoreTest, StoredEmailWithoutPermissionIsKeptButNotSent) {
    WriteSettings("Email=me@example.org\nEmailMe=0\nSubmitReport=1\n");
    Build(SampleAnnotations());

    EXPECT_EQ(EntryText(), "me@example.org");
    EXPECT_FALSE(Sensitive(emailEntry));
    EXPECT_FALSE(reportAnnotations.isMember("Email"));
}

TEST_F(RestoreTest, StoredEmptyEmailShowsTheHintAfterAll) {
    WriteSettings("Email=\nEmailMe=1\nSubmitReport=1\n");
    Build(SampleAnnotations());

    EXPECT_TRUE(emailHintShown);
    EXPECT_EQ(EntryText(), "Enter your email address here");
    EXPECT_FALSE(reportAnnotations.isMember("Email"));
}

TEST_F(RestoreTest, WithoutUrlAnnotationThereIsNoUrlBoxAndTheSettingIsIgnored) {
    WriteSettings("IncludeURL=1\nSubmitReport=1\n");
    Build(SampleAnnotations(false));

    EXPECT_EQ(includeUrlCheck, nullptr);
    EXPECT_FALSE(reportAnnotations.isMember("URL"));
    EXPECT_EQ(savedUrl, "");
    ExpectOptionsSensitive(true, false);
}

TEST_F(RestoreTest, FocusStartsOnTheSendBoxAndRestartIsTheDefault) {
    Build(SampleAnnotations(), {"/bin/true", "--safe"});

    EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(dialogWindow)), sendCheck);
    ASSERT_NE(restartButton, nullptr);
    EXPECT_TRUE(gtk_widget_has_default(restartButton));
    EXPECT_FALSE(gtk_widget_has_default(quitButton));
    EXPECT_EQ(gtk_button_get_label(GTK_BUTTON(restartButton)), std::string("Restart DemoApp"));
    EXPECT_EQ(gtk_button_get_label(GTK_BUTTON(quitButton)), std::string("Quit DemoApp"));
    EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(dialogWindow)),
              std::string("DemoVendor Crash Reporter"));
    EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(dialogWindow)));
}

TEST_F(RestoreTest, EmptyRestartVectorLeavesOnlyQuitAsDefault) {
    Build(SampleAnnotations(), {});

    EXPECT_EQ(restartButton, nullptr);
    EXPECT_TRUE(gtk_widget_has_default(quitButton));
}

TEST_F(RestoreTest, NonStringUrlIsKeptAsTextAndObjectsGiveNone) {
    Json::Value annotations = SampleAnnotations(false);
    annotations["URL"] = 42;
    Build(annotations);
    EXPECT_EQ(savedUrl, "42");
    EXPECT_EQ(reportAnnotations["URL"], Json::Value("42"));

    ResetDialogState();
    annotations["URL"] = Json::Value(Json::objectValue);
    Build(annotations);
    ASSERT_NE(includeUrlCheck, nullptr);
    EXPECT_EQ(savedUrl, "");
}

// Where a widget ends up in the window once it has been laid out.
GdkRectangle Placement(GtkWidget* widget) {
    GdkRectangle box{0, 0, 0, 0};
    gtk_widget_translate_coordinates(widget, dialogWindow, 0, 0, &box.x, &box.y);
    box.width = gtk_widget_get_allocated_width(widget);
    box.height = gtk_widget_get_allocated_height(widget);
    return box;
}

TEST_F(RestoreTest, ShownWindowStacksTheControlsInReadingOrder) {
    WriteSettings("SubmitReport=1\n");
    Build(SampleAnnotations(), {"/bin/true"});
    gtk_widget_show_all(dialogWindow);
    gtk_widget_hide(throbberImage);
    // Layout happens on the frame clock; wait (bounded) until it has run.
    for (int i = 0; i < 500 && gtk_widget_get_allocated_width(quitButton) <= 1; ++i) {
        DrainEvents();
        g_usleep(10000);
    }
    ASSERT_GT(gtk_widget_get_allocated_width(quitButton), 1);

    GtkWidget* heading =
        GTK_WIDGET(g_list_nth_data(gtk_container_get_children(GTK_CONTAINER(
                                       gtk_bin_get_child(GTK_BIN(dialogWindow)))),
                                   0));
    EXPECT_EQ(LabelText(heading), "We're sorry");  // the markup was interpreted

    std::vector<GtkWidget*> column = {heading,      sendCheck,  detailsButton,
                                      commentView,  includeUrlCheck, emailMeCheck,
                                      emailEntry,   progressLabel,   quitButton};
    for (size_t i = 1; i < column.size(); ++i)
        EXPECT_GE(Placement(column[i]).y,
                  Placement(column[i - 1]).y + Placement(column[i - 1]).height)
            << "widget " << i << " overlaps or precedes the one above it";

    // The options are indented under the send box, the entry a little more.
    EXPECT_GT(Placement(detailsButton).x, Placement(sendCheck).x);
    EXPECT_GT(Placement(emailEntry).x, Placement(emailMeCheck).x);
    EXPECT_GE(Placement(commentView).height, 100);
    // Buttons sit at the right, Quit left of Restart.
    EXPECT_LT(Placement(quitButton).x, Placement(restartButton).x);
    int windowWidth = gtk_widget_get_allocated_width(dialogWindow);
    EXPECT_EQ(Placement(restartButton).x + Placement(restartButton).width, windowWidth - 12);
}

TEST_F(RestoreTest, AutomaticSubmissionSendsWithoutAnyWindowAndWaits) {
    autoSubmit = true;
    WriteSettings("SubmitReport=0\n");
    dumpPath = settingsDir + "/auto-report.dmp";
    eventsPath = settingsDir;
    StringTable files;
    files["upload_file_minidump"] = dumpPath;
    // Nothing listens on port 9, so the worker fails fast and records that.
    EXPECT_TRUE(RunReportDialog(files, SampleAnnotations(), "http://127.0.0.1:9/submit", {"/x"}));

    EXPECT_EQ(dialogWindow, nullptr);
    EXPECT_EQ(sendThread, nullptr);
    EXPECT_EQ(savedUrl, "https://example.org/page?q=1");
    std::ifstream event(settingsDir + "/auto-report-submission");
    ASSERT_TRUE(event.is_open()) << "the worker had not finished when the entry returned";
    std::stringstream text;
    text << event.rdbuf();
    EXPECT_NE(text.str().find("\nauto-report\nfalse\n"), std::string::npos) << text.str();
}

}  // namespace
