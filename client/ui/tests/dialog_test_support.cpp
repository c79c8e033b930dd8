/*
 * Gives each dialog test a fresh temporary settings directory, a one-entry fake argv naming the
 * program under WP_BIN_DIR (or the current directory), and a fixed set of interface texts, and
 * removes the directory afterwards. SetUp resets dialog and run state before creating anything.
 * TearDown resets dialog state and drains pending main-loop work before deleting the directory, so
 * work queued by a test runs while its files still exist. Build passes the inputs to
 * StoreDialogInputs and then BuildReportDialog, and the free helpers drive or read the widgets
 * that the dialog's globals point at.
 */
#include "dialog_test_support.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "core/run_state.h"
#include "ui/report_dialog.h"

namespace {

// Kept at namespace scope because fakeArgv[0] points into its buffer, which must stay valid while
// programArgv is in use.
std::string programPath;
char* fakeArgv[2];

}  // namespace

void DialogTest::SetUpTestSuite() {
    // gtk_init_check returns false when no display can be opened, so the whole suite fails here
    // instead of each test failing inside widget calls.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "the widget tests need a display";
}

void DialogTest::SetUp() {
    ResetDialogState();
    ResetRunState();
    // mkdtemp rewrites the six X's in place, so the template has to be a writable array rather
    // than a string literal.
    char dirTemplate[] = "/tmp/wp-dialog-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    settingsDir = dirTemplate;
    // The run-state settings path is pointed at the same private directory that WriteSettings,
    // ReadSettingsText and SettingsFileExists use.
    settingsPath = settingsDir;

    // For example, WP_BIN_DIR=/build/bin gives argv[0] "/build/bin/wreckpost", and an unset
    // variable gives "./wreckpost"; the throbber test depends on this directory.
    const char* bin = getenv("WP_BIN_DIR");
    programPath = std::string(bin ? bin : ".") + "/wreckpost";
    fakeArgv[0] = const_cast<char*>(programPath.c_str());
    // The argv is null-terminated like a real one, and programArgc counts only the program name.
    fakeArgv[1] = nullptr;
    programArgc = 1;
    programArgv = fakeArgv;

    // Fixed texts that the tests compare verbatim, including the markup in the heading and the two
    // hint texts that fill the comment view and the email entry.
    localizedStrings["WreckpostTitle"] = "DemoVendor Crash Reporter";
    localizedStrings["WreckpostSorry"] = "We're <i>sorry</i>";
    localizedStrings["WreckpostDescriptionText2"] = "DemoApp had a problem and crashed.";
    localizedStrings["CheckSendReport"] = "Tell DemoVendor about this crash";
    localizedStrings["Details"] = "Details...";
    localizedStrings["CommentGrayText"] = "Add a comment";
    localizedStrings["CheckIncludeURL"] = "Include the address of the page";
    localizedStrings["CheckAllowEmail"] = "Allow DemoVendor to contact me";
    localizedStrings["EmailGrayText"] = "Enter your email address here";
    localizedStrings["ReportPreSubmit2"] = "Your report will be sent on quit.";
    localizedStrings["ReportDuringSubmit2"] = "Sending your report...";
    localizedStrings["ReportSubmitSuccess"] = "Report submitted successfully!";
    localizedStrings["ReportSubmitFailed"] = "There was a problem submitting your report.";
    localizedStrings["Quit2"] = "Quit DemoApp";
    localizedStrings["Restart"] = "Restart DemoApp";
    localizedStrings["ViewReportTitle"] = "Report Contents";
    localizedStrings["ExtraReportInfo"] = "This report also contains technical information.";
}

void DialogTest::TearDown() {
    ResetDialogState();
    // Pending idle and timeout callbacks are run before the directory is removed and before the
    // run state is cleared.
    DrainEvents();
    // Removes the directory together with everything the test wrote into it; a nonzero exit status
    // fails the test.
    std::string command = "rm -rf '" + settingsDir + "'";
    ASSERT_EQ(system(command.c_str()), 0);
    ResetRunState();
}

void DialogTest::WriteSettings(const std::string& body) {
    // ofstream truncates, so each call replaces the whole file; "EmailMe=0\n" produces "[Wreck
    // Post]\nEmailMe=0\n".
    std::ofstream out(settingsDir + "/wreckpost.ini");
    out << "[Wreck Post]\n" << body;
}

std::string DialogTest::ReadSettingsText() {
    // When the file is missing, nothing is read and the result is an empty string.
    std::ifstream in(settingsDir + "/wreckpost.ini");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool DialogTest::SettingsFileExists() {
    struct stat info;
    // Only existence is checked; stat failing for any reason counts as absent.
    return stat((settingsDir + "/wreckpost.ini").c_str(), &info) == 0;
}

void DialogTest::Build(const Json::Value& annotations, const std::vector<std::string>& restart) {
    StringTable files;
    // The minidump path names a file that is never created, and the submit URL points at port 9 on
    // the loopback address.
    files["upload_file_minidump"] = settingsDir + "/none.dmp";
    StoreDialogInputs(files, annotations, "http://127.0.0.1:9/submit", restart);
    BuildReportDialog();
}

Json::Value SampleAnnotations(bool withUrl) {
    Json::Value annotations(Json::objectValue);
    annotations["ProductName"] = "DemoApp";
    annotations["Version"] = "1.0";
    if (withUrl) annotations["URL"] = "https://example.org/page?q=1";
    return annotations;
}

// Nothing happens when the box already has the wanted state, so no signal is emitted then.
void Tick(GtkWidget* check, bool on) {
    // Clicking flips the box and emits "clicked", as a mouse click would.
    if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(check)) != on)
        gtk_button_clicked(GTK_BUTTON(check));
}

// Builds a focus event with no window and hands it straight to the widget, so its focus handlers
// run without real keyboard focus.
void SendFocus(GtkWidget* widget, bool in) {
    GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
    event->focus_change.in = in;
    event->focus_change.window = nullptr;
    gtk_widget_event(widget, event);
    gdk_event_free(event);
}

void TypeIntoComment(const std::string& text) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(commentView));
    // Interactive insertion with default-editable TRUE respects the view's editability and inserts
    // at the cursor, much as typing does; the length is in bytes.
    gtk_text_buffer_insert_interactive_at_cursor(buffer, text.data(),
                                                 static_cast<gint>(text.size()), TRUE);
}

std::string CommentText() {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(commentView));
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    // TRUE includes hidden characters; the buffer returns a new allocation, which is copied and
    // then freed.
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
    std::string result = text;
    g_free(text);
    return result;
}

std::string EntryText() {
    return gtk_entry_get_text(GTK_ENTRY(emailEntry));
}

std::string LabelText(GtkWidget* label) {
    return gtk_label_get_text(GTK_LABEL(label));
}

bool Sensitive(GtkWidget* widget) {
    return gtk_widget_get_sensitive(widget);
}

// Iterates without blocking until an iteration dispatches nothing; timeouts that are not yet due
// stay pending.
void DrainEvents() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}
