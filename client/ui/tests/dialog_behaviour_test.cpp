// Driving the dialog as a user would and watching controls and annotations.
#include "ui/dialog_behaviour.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <utility>
#include <vector>

#include "core/run_state.h"
#include "core/settings.h"
#include "dialog_test_support.h"
#include "ui/report_dialog.h"

namespace {

using BehaviourTest = DialogTest;

// Builds count copies of piece, used to reach exact byte totals for the comment limit.
std::string Repeat(const std::string& piece, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += piece;
    return text;
}

// Reads the foreground colour that the widget's style gives for the normal state. The save and
// restore leave the context's own state untouched for later checks.
GdkRGBA NormalColour(GtkWidget* widget) {
    GtkStyleContext* context = gtk_widget_get_style_context(widget);
    GdkRGBA colour;
    gtk_style_context_save(context);
    gtk_style_context_set_state(context, GTK_STATE_FLAG_NORMAL);
    gtk_style_context_get_color(context, GTK_STATE_FLAG_NORMAL, &colour);
    gtk_style_context_restore(context);
    return colour;
}

// Unticking the send box greys out every option and empties the progress label, and ticking it
// again restores them and the pre-submit text. Neither step changes reportAnnotations.
TEST_F(BehaviourTest, SendBoxGovernsTheOptionsButNeverTheAnnotations) {
    WriteSettings("Email=me@example.org\nEmailMe=1\nSubmitReport=1\n");
    Build(SampleAnnotations());
    SendFocus(commentView, true);
    TypeIntoComment("it crashed");
    Json::Value before = reportAnnotations;
    ASSERT_TRUE(before.isMember("Comments"));
    ASSERT_TRUE(before.isMember("Email"));
    ASSERT_TRUE(before.isMember("URL"));

    Tick(sendCheck, false);
    for (GtkWidget* w : {detailsButton, commentView, includeUrlCheck, emailMeCheck, emailEntry})
        EXPECT_FALSE(Sensitive(w));
    EXPECT_EQ(LabelText(progressLabel), "");
    EXPECT_EQ(reportAnnotations, before);

    Tick(sendCheck, true);
    for (GtkWidget* w : {detailsButton, commentView, includeUrlCheck, emailMeCheck, emailEntry})
        EXPECT_TRUE(Sensitive(w));
    EXPECT_EQ(LabelText(progressLabel), "Your report will be sent on quit.");
    EXPECT_EQ(reportAnnotations, before);

    // With the e-mail box off, re-ticking the send box keeps the entry dead.
    Tick(emailMeCheck, false);
    Tick(sendCheck, false);
    Tick(sendCheck, true);
    // The entry's sensitivity follows both boxes, so re-enabling sending does not revive it while
    // the e-mail box is off.
    EXPECT_FALSE(Sensitive(emailEntry));
}

TEST_F(BehaviourTest, EmailBoxAndEntryKeepEmailInStep) {
    WriteSettings("SubmitReport=1\n");
    Build(SampleAnnotations());
    Tick(emailMeCheck, true);
    EXPECT_TRUE(Sensitive(emailEntry));
    EXPECT_FALSE(reportAnnotations.isMember("Email")) << "the hint must not be sent";

    SendFocus(emailEntry, true);
    EXPECT_FALSE(emailHintShown);
    EXPECT_EQ(EntryText(), "");
    // Each change of the entry text updates the "Email" annotation at once through the changed
    // handler.
    gtk_entry_set_text(GTK_ENTRY(emailEntry), "a@b.c");
    EXPECT_EQ(reportAnnotations["Email"].asString(), "a@b.c");
    gtk_entry_set_text(GTK_ENTRY(emailEntry), "a@b.cd");
    EXPECT_EQ(reportAnnotations["Email"].asString(), "a@b.cd");

    // Unticking keeps the typed address in the entry but takes it out of the annotations;
    // re-ticking puts it back.
    Tick(emailMeCheck, false);
    EXPECT_FALSE(Sensitive(emailEntry));
    EXPECT_EQ(EntryText(), "a@b.cd");
    EXPECT_FALSE(reportAnnotations.isMember("Email"));

    Tick(emailMeCheck, true);
    EXPECT_EQ(reportAnnotations["Email"].asString(), "a@b.cd");

    // An entry emptied and left shows the hint again, and the hint is not sent.
    gtk_entry_set_text(GTK_ENTRY(emailEntry), "");
    EXPECT_FALSE(reportAnnotations.isMember("Email"));
    SendFocus(emailEntry, false);
    EXPECT_TRUE(emailHintShown);
    EXPECT_EQ(EntryText(), "Enter your email address here");
    EXPECT_FALSE(reportAnnotations.isMember("Email"));
    Tick(emailMeCheck, false);
    // With the hint shown, toggling the box again must not send the hint as an address.
    Tick(emailMeCheck, true);
    EXPECT_FALSE(reportAnnotations.isMember("Email"));

    // Leaving an entry that holds text keeps the text and no hint appears.
    SendFocus(emailEntry, true);
    gtk_entry_set_text(GTK_ENTRY(emailEntry), "x@y.z");
    SendFocus(emailEntry, false);
    EXPECT_FALSE(emailHintShown);
    EXPECT_EQ(reportAnnotations["Email"].asString(), "x@y.z");
}

// Unticking drops "URL" from the annotations, and re-ticking brings back the same address rather
// than an empty one.
TEST_F(BehaviourTest, UrlBoxRemovesAndRestoresTheOriginalAddress) {
    WriteSettings("SubmitReport=1\n");
    Build(SampleAnnotations());
    Tick(includeUrlCheck, false);
    EXPECT_FALSE(reportAnnotations.isMember("URL"));
    Tick(includeUrlCheck, true);
    EXPECT_EQ(reportAnnotations["URL"].asString(), "https://example.org/page?q=1");
}

TEST_F(BehaviourTest, CommentHintComesAndGoesWithFocusAndIsNeverSent) {
    WriteSettings("SubmitReport=1\n");
    Build(SampleAnnotations());
    ASSERT_TRUE(commentHintShown);

    SendFocus(commentView, true);
    EXPECT_FALSE(commentHintShown);
    EXPECT_EQ(CommentText(), "");
    EXPECT_FALSE(reportAnnotations.isMember("Comments"));

    TypeIntoComment("first");
    EXPECT_EQ(reportAnnotations["Comments"].asString(), "first");
    // After each insertion the annotation holds the whole buffer, newlines included.
    TypeIntoComment(" line\nsecond");
    EXPECT_EQ(reportAnnotations["Comments"].asString(), "first line\nsecond");

    // Leaving a non-empty comment keeps it.
    SendFocus(commentView, false);
    EXPECT_FALSE(commentHintShown);
    EXPECT_EQ(reportAnnotations["Comments"].asString(), "first line\nsecond");

    // Deleting everything removes the annotation; leaving shows the hint.
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(commentView)), "", -1);
    EXPECT_FALSE(reportAnnotations.isMember("Comments"));
    SendFocus(commentView, false);
    EXPECT_TRUE(commentHintShown);
    EXPECT_EQ(CommentText(), "Add a comment");
    EXPECT_FALSE(reportAnnotations.isMember("Comments"));

    // Focus in and straight out again: still no comment.
    SendFocus(commentView, true);
    EXPECT_EQ(CommentText(), "");
    // Focusing in clears the hint, and leaving at once with nothing typed shows it again without
    // ever creating a Comments annotation.
    SendFocus(commentView, false);
    EXPECT_FALSE(reportAnnotations.isMember("Comments"));
}

// The hint is drawn by giving the widget the theme's insensitive colour as its normal colour, so
// reading the normal-state colour tells whether the hint styling is on.
TEST_F(BehaviourTest, HintIsDrawnInTheInsensitiveColourOnlyWhileShown) {
    WriteSettings("SubmitReport=1\nEmailMe=1\n");
    Build(SampleAnnotations());
    ASSERT_TRUE(emailHintShown);
    // With EmailMe=1 the entry is sensitive, so the colour read here comes from the hint styling
    // and not from a disabled entry.
    GdkRGBA hint = NormalColour(emailEntry);

    SendFocus(emailEntry, true);
    GdkRGBA normal = NormalColour(emailEntry);
    EXPECT_FALSE(gdk_rgba_equal(&hint, &normal));
    // The hint colour is what the theme uses for disabled text.
    GtkStyleContext* context = gtk_widget_get_style_context(emailEntry);
    GdkRGBA disabled;
    gtk_style_context_save(context);
    gtk_style_context_set_state(context, GTK_STATE_FLAG_INSENSITIVE);
    gtk_style_context_get_color(context, GTK_STATE_FLAG_INSENSITIVE, &disabled);
    gtk_style_context_restore(context);
    EXPECT_TRUE(gdk_rgba_equal(&hint, &disabled));

    SendFocus(emailEntry, false);
    GdkRGBA again = NormalColour(emailEntry);
    EXPECT_TRUE(gdk_rgba_equal(&again, &hint));

    GdkRGBA commentHint = NormalColour(commentView);
    SendFocus(commentView, true);
    GdkRGBA commentNormal = NormalColour(commentView);
    EXPECT_FALSE(gdk_rgba_equal(&commentHint, &commentNormal));
}

// The limit counts UTF-8 bytes, not characters. An insertion that would pass the limit is refused
// whole rather than cut.
TEST_F(BehaviourTest, CommentStopsAtTenThousandBytesCountingUtf8) {
    WriteSettings("SubmitReport=1\n");
    Build(SampleAnnotations());
    SendFocus(commentView, true);

    // 3333 three-byte characters: 9999 bytes.
    TypeIntoComment(Repeat("\xE2\x82\xAC", 3333));
    ASSERT_EQ(CommentText().size(), 9999u);
    // 9999 + 2 would give 10001, which is above kMaxCommentBytes, so the whole two-byte insertion
    // is dropped. The one-byte "a" then reaches exactly 10000, which is allowed, and after that
    // even one more byte is refused.
    TypeIntoComment("\xC3\xA9");  // two bytes would make 10001
    EXPECT_EQ(CommentText().size(), 9999u);
    TypeIntoComment("a");
    EXPECT_EQ(CommentText().size(), 10000u);
    TypeIntoComment("b");
    EXPECT_EQ(CommentText().size(), 10000u);
    EXPECT_EQ(reportAnnotations["Comments"].asString().size(), 10000u);

    // 10 bytes short: a 20-byte paste is refused whole, a 10-byte one fits.
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(commentView));
    // Leaves exactly 10 bytes of room: 9990 + 20 = 10010 is refused, and 9990 + 10 = 10000 fits.
    gtk_text_buffer_set_text(buffer, Repeat("x", 9990).c_str(), -1);
    TypeIntoComment(Repeat("\xC3\xA9", 10));
    EXPECT_EQ(CommentText().size(), 9990u);
    TypeIntoComment(Repeat("\xC3\xA9", 5));
    EXPECT_EQ(CommentText().size(), 10000u);
    EXPECT_EQ(CommentText().substr(9990), Repeat("\xC3\xA9", 5));
}

// A stored address that the user empties and leaves is dropped from the file rather than saved as
// the hint. Keys the dialog does not use, such as Foo, survive the rewrite.
TEST_F(BehaviourTest, SavedSettingsReflectTheControlsAndKeepOtherKeys) {
    WriteSettings("Email=old@example.org\nFoo=1\n");
    Build(SampleAnnotations());
    // A stored address, then the user empties the entry and leaves it.
    SendFocus(emailEntry, true);
    gtk_entry_set_text(GTK_ENTRY(emailEntry), "");
    SendFocus(emailEntry, false);
    ASSERT_TRUE(emailHintShown);
    Tick(includeUrlCheck, false);
    SaveSettings();

    StringTable saved;
    ASSERT_TRUE(ReadSettingsFile(saved));
    EXPECT_EQ(saved.count("Email"), 0u);
    EXPECT_EQ(saved["Foo"], "1");
    EXPECT_EQ(saved["IncludeURL"], "0");
    // The file had no SubmitReport key, and RestoreSettings ticks the send box when the key is
    // missing, so 1 is saved.
    EXPECT_EQ(saved["SubmitReport"], "1");
    // EmailMe is saved as 0 because no key ticked the box; a stored address alone does not tick
    // it.
    EXPECT_EQ(saved["EmailMe"], "0");

    SendFocus(emailEntry, true);
    gtk_entry_set_text(GTK_ENTRY(emailEntry), "tab\there");
    Tick(emailMeCheck, true);
    SaveSettings();
    saved.clear();
    ASSERT_TRUE(ReadSettingsFile(saved));
    // A tab in the address is saved and read back unchanged.
    EXPECT_EQ(saved["Email"], "tab\there");
    EXPECT_EQ(saved["EmailMe"], "1");
}

// Without a URL annotation there is no URL box, so no IncludeURL line is written. With no settings
// file to read, RestoreSettings returns before ticking the send box, so SubmitReport is saved as
// 0.
TEST_F(BehaviourTest, NoUrlBoxMeansNoIncludeUrlLine) {
    Build(SampleAnnotations(false));
    SaveSettings();
    EXPECT_EQ(ReadSettingsText(), "[Wreck Post]\nEmailMe=0\nSubmitReport=0\n");
}

// With the send box unticked no worker is started, yet the settings are still written and the loop
// ends.
TEST_F(BehaviourTest, QuitWithoutSendingSavesAndEnds) {
    Build(SampleAnnotations());
    gtk_button_clicked(GTK_BUTTON(quitButton));
    EXPECT_TRUE(dialogLoopEnded);
    EXPECT_FALSE(sendAttempted);
    EXPECT_EQ(sendThread, nullptr);
    EXPECT_TRUE(SettingsFileExists());
}

// Escape hides the dialog and ends it without writing settings, while the window close saves
// first. Other keys are left to the widgets: the handler returns false for them.
TEST_F(BehaviourTest, EscapeEndsWithoutSavingWhileCloseSaves) {
    Build(SampleAnnotations());
    gtk_widget_show_all(dialogWindow);
    GdkEventKey key{};
    key.type = GDK_KEY_PRESS;
    key.keyval = GDK_KEY_a;
    EXPECT_FALSE(OnKeyPress(dialogWindow, &key, nullptr));
    EXPECT_FALSE(dialogLoopEnded);
    key.keyval = GDK_KEY_Escape;
    EXPECT_TRUE(OnKeyPress(dialogWindow, &key, nullptr));
    EXPECT_TRUE(dialogLoopEnded);
    EXPECT_FALSE(gtk_widget_get_visible(dialogWindow));
    EXPECT_FALSE(SettingsFileExists());

    // Resets between the two halves so that the second dialog starts with dialogLoopEnded false
    // and no saved file.
    ResetDialogState();
    Build(SampleAnnotations());
    gtk_widget_show_all(dialogWindow);
    GdkEvent* close = gdk_event_new(GDK_DELETE);
    // The delete event goes straight to the window; a true return from its handler means the event
    // was handled there.
    gboolean handled = gtk_widget_event(dialogWindow, close);
    gdk_event_free(close);
    EXPECT_TRUE(handled);
    EXPECT_TRUE(dialogLoopEnded);
    EXPECT_FALSE(gtk_widget_get_visible(dialogWindow));
    EXPECT_TRUE(SettingsFileExists());
}

// Polls up to 1000 times, 20 ms apart (about 20 seconds), until the file exists and is non-empty,
// since the restarted process writes it on its own schedule.
bool WaitForFile(const std::string& path) {
    struct stat info;
    for (int i = 0; i < 1000; ++i) {
        if (stat(path.c_str(), &info) == 0 && info.st_size > 0) return true;
        g_usleep(20000);
    }
    return false;
}

TEST_F(BehaviourTest, RestartLaunchesTheApplicationWithItsArguments) {
    std::string marker = settingsDir + "/restarted";
    // sh -c takes the first word after the script as $0, so the script writes "first|two words"
    // into the marker. This shows that each argument arrives as one word even when it contains a
    // blank.
    Build(SampleAnnotations(),
          {"/bin/sh", "-c", "printf '%s|%s' \"$0\" \"$1\" > \"$2\"", "first", "two words", marker});
    gtk_button_clicked(GTK_BUTTON(restartButton));
    EXPECT_TRUE(dialogLoopEnded);
    EXPECT_TRUE(SettingsFileExists());
    ASSERT_TRUE(WaitForFile(marker));
    std::ifstream in(marker);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "first|two words");
}

// The pid check would catch a child that could not start the program and carried on as the test.
// The loop still ends after the failed start.
TEST_F(BehaviourTest, RestartOfAMissingProgramLeavesTheDialogWorking) {
    Build(SampleAnnotations(), {"/nonexistent/app"});
    pid_t self = getpid();
    gtk_button_clicked(GTK_BUTTON(restartButton));
    EXPECT_EQ(getpid(), self);
    EXPECT_TRUE(dialogLoopEnded);
}

// A send to a port where nothing listens fails fast and goes through the
// whole outcome sequence.
TEST_F(BehaviourTest, SendingLocksTheDialogShowsTheOutcomeAndClosesLater) {
    // The send box has to be ticked for the Quit click below to start the worker instead of ending
    // the loop.
    WriteSettings("SubmitReport=1\n");
    // A report still pending with the consent saved: a later run sends it.
    dumpPath = settingsDir + "/r.dmp";
    std::ofstream(dumpPath) << "MDMP";
    // The angle brackets in the retry text show that the outcome label is set as plain text, not
    // as markup.
    localizedStrings["ReportFailureReason"] = "Reason: %s";
    localizedStrings["ReportRetryLater"] = "It will be tried again <later>.";
    Build(SampleAnnotations());
    gtk_widget_show_all(dialogWindow);
    gtk_widget_hide(throbberImage);
    gtk_button_clicked(GTK_BUTTON(quitButton));

    EXPECT_TRUE(sendAttempted);
    EXPECT_FALSE(dialogLoopEnded);
    ASSERT_NE(sendThread, nullptr);
    for (GtkWidget* w : {sendCheck, detailsButton, commentView, includeUrlCheck, emailMeCheck,
                         emailEntry, quitButton, restartButton})
        EXPECT_FALSE(Sensitive(w));
    EXPECT_TRUE(gtk_widget_get_visible(throbberImage));
    EXPECT_EQ(LabelText(progressLabel), "Sending your report...");

    // The close timeout waits kOutcomeDisplayMs (5000 ms) after the outcome is shown, so the loop
    // cannot end sooner.
    gint64 start = g_get_monotonic_time();
    gtk_main();  // ended by the close timeout after the worker reported
    gint64 elapsedMs = (g_get_monotonic_time() - start) / 1000;
    EXPECT_GE(elapsedMs, 5000);
    EXPECT_TRUE(dialogLoopEnded);
    EXPECT_EQ(sendThread, nullptr);
    // The reason and the retry in the details, as text (never as markup).
    EXPECT_EQ(LabelText(progressLabel), "There was a problem submitting your report.\n"
                                        "Reason: Couldn't connect to server\n"
                                        "It will be tried again <later>.");
    EXPECT_FALSE(gtk_widget_get_visible(throbberImage));
    EXPECT_FALSE(Sensitive(quitButton));
}

// Records each widget at the moment it becomes insensitive, which gives the order in which sending
// locks them.
void RecordLock(GObject* widget, GParamSpec*, gpointer order) {
    if (!gtk_widget_get_sensitive(GTK_WIDGET(widget)))
        static_cast<std::vector<GtkWidget*>*>(order)->push_back(GTK_WIDGET(widget));
}

TEST_F(BehaviourTest, SendingLocksTheControlsInOrderBeforeTheWorkerStarts) {
    WriteSettings("SubmitReport=1\nEmailMe=1\n");
    Build(SampleAnnotations());
    std::vector<GtkWidget*> expected = {sendCheck,    detailsButton, commentView, includeUrlCheck,
                                        emailMeCheck, emailEntry,    quitButton,  restartButton};
    std::vector<GtkWidget*> order;
    for (GtkWidget* w : expected) {
        ASSERT_TRUE(Sensitive(w));
        g_signal_connect(w, "notify::sensitive", G_CALLBACK(RecordLock), &order);
    }
    // Restart also starts the send when the send box is ticked, and all eight controls are locked
    // in the expected order.
    gtk_button_clicked(GTK_BUTTON(restartButton));
    EXPECT_EQ(order, expected);
    ASSERT_NE(sendThread, nullptr);

    // Leave nothing behind for later tests: no close timeout from this send.
    EndDialogLoop();
    WaitForSendWorker();
    DrainEvents();
    for (GtkWidget* w : expected) g_signal_handlers_disconnect_by_data(w, &order);
}

// In automatic submission FinishDialog only joins the worker, because no dialog loop exists;
// outside it, FinishDialog also ends the loop. It returns false both times, so its source is
// removed.
TEST_F(BehaviourTest, FinishInAutomaticSubmissionJoinsButLeavesTheLoopAlone) {
    Build(SampleAnnotations());
    autoSubmit = true;
    // A worker that has already finished, as when the close timeout fires.
    sendThread = g_thread_new("done", [](gpointer) -> gpointer { return nullptr; }, nullptr);
    EXPECT_FALSE(FinishDialog(nullptr));
    EXPECT_EQ(sendThread, nullptr);
    EXPECT_FALSE(dialogLoopEnded);

    autoSubmit = false;
    EXPECT_FALSE(FinishDialog(nullptr));
    EXPECT_TRUE(dialogLoopEnded);
}

TEST_F(BehaviourTest, SuccessTextThenLoopEndsOnce) {
    Build(SampleAnnotations());
    gtk_widget_show_all(dialogWindow);
    // Outcome 1 shows the success text and hides the throbber; gtk_main then runs until the close
    // timeout ends it.
    EXPECT_FALSE(OnSendFinished(GINT_TO_POINTER(1)));
    EXPECT_EQ(LabelText(progressLabel), "Report submitted successfully!");
    EXPECT_FALSE(gtk_widget_get_visible(throbberImage));
    gtk_main();
    EXPECT_TRUE(dialogLoopEnded);
    // A second finish (nothing to join, no loop) is harmless.
    EXPECT_FALSE(FinishDialog(nullptr));
}

// Idle sources are found by their data pointer. For Accepted and NotAccepted the data is 1. For
// UploadFailed it is null, so removing by 1 must fail before removing by null succeeds.
TEST_F(BehaviourTest, WorkerOutcomeReachesTheLoopAsUploadedOrFailed) {
    // A discarded report still went through; only a failed upload reads as 0.
    for (auto [outcome, posted] : {std::pair{Accepted, GINT_TO_POINTER(1)},
                                   {NotAccepted, GINT_TO_POINTER(1)}, {UploadFailed, nullptr}}) {
        DrainEvents();
        PostSendFinished(outcome);
        if (!posted) {
            EXPECT_FALSE(g_idle_remove_by_data(GINT_TO_POINTER(1)));
        }
        EXPECT_TRUE(g_idle_remove_by_data(posted)) << outcome;
    }
}

// Escape while sending hides the window at once but leaves the worker running. The outcome it
// posts after the loop has ended changes neither the label nor the saved settings.
TEST_F(BehaviourTest, EscapeWhileSendingHidesAtOnceAndLateOutcomeIsIgnored) {
    WriteSettings("SubmitReport=1\n");
    Build(SampleAnnotations());
    gtk_widget_show_all(dialogWindow);
    gtk_button_clicked(GTK_BUTTON(quitButton));
    ASSERT_NE(sendThread, nullptr);
    std::string savedBefore = ReadSettingsText();

    GdkEventKey key{};
    key.type = GDK_KEY_PRESS;
    key.keyval = GDK_KEY_Escape;
    EXPECT_TRUE(OnKeyPress(dialogWindow, &key, nullptr));
    EXPECT_FALSE(gtk_widget_get_visible(dialogWindow));
    EXPECT_TRUE(dialogLoopEnded);

    WaitForSendWorker();
    EXPECT_EQ(sendThread, nullptr);
    // JoinSendThread has already cleared sendThread, so this second call returns without joining.
    WaitForSendWorker();  // a second wait must not join again
    // The worker's notification arrives after the loop: nothing changes.
    DrainEvents();
    EXPECT_EQ(LabelText(progressLabel), "Sending your report...");
    // With no thread left and the loop already ended, FinishDialog only returns false.
    EXPECT_FALSE(FinishDialog(nullptr));
    EXPECT_EQ(ReadSettingsText(), savedBefore);
}

// Unlike Escape, closing the window while sending writes the settings, merged with the keys
// currently in the file.
TEST_F(BehaviourTest, CloseButtonWhileSendingSavesHidesAndEnds) {
    WriteSettings("SubmitReport=1\n");
    Build(SampleAnnotations());
    gtk_widget_show_all(dialogWindow);
    gtk_button_clicked(GTK_BUTTON(quitButton));
    ASSERT_NE(sendThread, nullptr);
    // Changed behind the dialog's back: the close must write it again.
    WriteSettings("Foo=1\n");

    GdkEvent* close = gdk_event_new(GDK_DELETE);
    EXPECT_TRUE(gtk_widget_event(dialogWindow, close));
    gdk_event_free(close);
    EXPECT_FALSE(gtk_widget_get_visible(dialogWindow));
    EXPECT_TRUE(dialogLoopEnded);
    // Keys come out sorted, with Foo kept from the file and the dialog's three choices written
    // beside it.
    EXPECT_EQ(ReadSettingsText(), "[Wreck Post]\nEmailMe=0\nFoo=1\nIncludeURL=1\nSubmitReport=1\n");

    WaitForSendWorker();
    DrainEvents();
    // The outcome that arrives after the close is ignored, so the label still shows the sending
    // text.
    EXPECT_EQ(LabelText(progressLabel), "Sending your report...");
}

}  // namespace
