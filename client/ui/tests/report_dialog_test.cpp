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
    // Every option except the email entry follows the same flag; the entry also depends on the
    // email box, so it is checked separately. The URL box is checked only when it exists.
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
    // The URL box starts ticked even with no stored settings, and that is what puts the URL back
    // into the annotations.
    EXPECT_TRUE(Ticked(includeUrlCheck));
    ExpectOptionsSensitive(false, false);
    // With the send box off, the progress label stays empty.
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

// Once a settings file exists, a missing SubmitReport key counts as true, unlike the all-off state
// when there is no file at all.
TEST_F(RestoreTest, SettingsWithoutSubmitReportTickTheSendBox) {
    WriteSettings("EmailMe=0\n");
    Build(SampleAnnotations());

    EXPECT_TRUE(Ticked(sendCheck));
    ExpectOptionsSensitive(true, false);
    EXPECT_EQ(LabelText(progressLabel), "Your report will be sent on quit.");
}

// First pass: "EmailMe=" (empty) is true, "0" is false, and "0yes" is false because it starts with
// 0. Second pass: "no", "1" and "true" are all true.
TEST_F(RestoreTest, BooleanValuesAreTrueUnlessTheyStartWithZero) {
    WriteSettings("EmailMe=\nSubmitReport=0\nIncludeURL=0yes\n");
    Build(SampleAnnotations());
    EXPECT_TRUE(Ticked(emailMeCheck));
    EXPECT_FALSE(Ticked(sendCheck));
    EXPECT_FALSE(Ticked(includeUrlCheck));
    EXPECT_FALSE(reportAnnotations.isMember("URL"));

    // Clears the widgets and globals so the second Build starts over; WriteSettings has replaced
    // the file.
    ResetDialogState();
    WriteSettings("EmailMe=no\nSubmitReport=1\nIncludeURL=true\n");
    Build(SampleAnnotations());
    EXPECT_TRUE(Ticked(emailMeCheck));
    EXPECT_TRUE(Ticked(sendCheck));
    EXPECT_TRUE(Ticked(includeUrlCheck));
    // With both the send box and the email box ticked, the email entry becomes sensitive as well.
    ExpectOptionsSensitive(true, true);
}

TEST_F(RestoreTest, StoredEmailFillsTheEntryWithoutHint) {
    WriteSettings("Email=me@example.org\nEmailMe=1\nSubmitReport=1\n");
    Build(SampleAnnotations());

    EXPECT_FALSE(emailHintShown);
    EXPECT_EQ(EntryText(), "me@example.org");
    EXPECT_TRUE(Sensitive(emailEntry));
    // The stored address becomes the Email annotation because EmailMe is ticked; the next test
    // shows it is withheld otherwise.
    EXPECT_EQ(reportAnnotations["Email"].asString(), "me@example.org");
}

TEST_F(RestoreTest, StoredEmailWithoutPermissionIsKeptButNotSent) {
    WriteSettings("Email=me@example.org\nEmailMe=0\nSubmitReport=1\n");
    Build(SampleAnnotations());

    EXPECT_EQ(EntryText(), "me@example.org");
    EXPECT_FALSE(Sensitive(emailEntry));
    EXPECT_FALSE(reportAnnotations.isMember("Email"));
}

// An empty stored address behaves like no address, so the hint fills the entry and no Email
// annotation is set.
TEST_F(RestoreTest, StoredEmptyEmailShowsTheHintAfterAll) {
    WriteSettings("Email=\nEmailMe=1\nSubmitReport=1\n");
    Build(SampleAnnotations());

    EXPECT_TRUE(emailHintShown);
    EXPECT_EQ(EntryText(), "Enter your email address here");
    EXPECT_FALSE(reportAnnotations.isMember("Email"));
}

// Without a URL annotation no box is created, and the stored IncludeURL=1 neither adds a URL nor
// sets savedUrl.
TEST_F(RestoreTest, WithoutUrlAnnotationThereIsNoUrlBoxAndTheSettingIsIgnored) {
    WriteSettings("IncludeURL=1\nSubmitReport=1\n");
    Build(SampleAnnotations(false));

    EXPECT_EQ(includeUrlCheck, nullptr);
    EXPECT_FALSE(reportAnnotations.isMember("URL"));
    EXPECT_EQ(savedUrl, "");
    ExpectOptionsSensitive(true, false);
}

TEST_F(RestoreTest, FocusStartsOnTheSendBoxAndRestartIsTheDefault) {
    // A two-element restart vector produces a Restart button, which takes the default instead of
    // Quit.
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

// With an empty vector no Restart button exists and Quit becomes the default.
TEST_F(RestoreTest, EmptyRestartVectorLeavesOnlyQuitAsDefault) {
    Build(SampleAnnotations(), {});

    EXPECT_EQ(restartButton, nullptr);
    EXPECT_TRUE(gtk_widget_has_default(quitButton));
}

// The number 42 becomes the text "42" in savedUrl and in the annotation; an object value gives an
// empty savedUrl, yet the box still appears because the key exists.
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
    // Maps the widget's origin into window coordinates and takes its size from the current
    // allocation.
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

    // The heading is the first child of the window's main vertical box.
    GtkWidget* heading =
        GTK_WIDGET(g_list_nth_data(gtk_container_get_children(GTK_CONTAINER(
                                       gtk_bin_get_child(GTK_BIN(dialogWindow)))),
                                   0));
    // The label's plain text drops the tags: "We're <i>sorry</i>" reads "We're sorry".
    EXPECT_EQ(LabelText(heading), "We're sorry");  // the markup was interpreted

    // Expected top-to-bottom order; each widget must start at or below the bottom of the one
    // before it.
    std::vector<GtkWidget*> column = {heading,      sendCheck,  detailsButton,
                                      commentView,  includeUrlCheck, emailMeCheck,
                                      emailEntry,   progressLabel,   quitButton};
    // For example, a send box at y 40 with height 20 requires the Details button at y 60 or lower.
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
    // The right edge of Restart is 12 pixels in from the window edge, matching the window's border
    // width of 12.
    EXPECT_EQ(Placement(restartButton).x + Placement(restartButton).width, windowWidth - 12);
}

// Copies the child list into a vector and frees only the list, not the widgets.
std::vector<GtkWidget*> Children(GtkWidget* container) {
    GList* list = gtk_container_get_children(GTK_CONTAINER(container));
    std::vector<GtkWidget*> children;
    for (GList* l = list; l; l = l->next) children.push_back(GTK_WIDGET(l->data));
    g_list_free(list);
    return children;
}

// How a child sits in its box: expand, fill, padding and which end.
struct Packing {
    bool expand;
    bool fill;
    unsigned padding;
    GtkPackType end;
};

Packing PackingOf(GtkWidget* child) {
    gboolean expand = FALSE, fill = FALSE;
    guint padding = 0;
    GtkPackType pack = GTK_PACK_START;
    // Reads the box-child properties from the widget's parent, so the parent must be a GtkBox.
    gtk_container_child_get(GTK_CONTAINER(gtk_widget_get_parent(child)), child, "expand",
                            &expand, "fill", &fill, "padding", &padding, "pack-type", &pack,
                            nullptr);
    return {expand != FALSE, fill != FALSE, padding, pack};
}

void ExpectPacked(GtkWidget* child, bool expand, bool fill, unsigned padding,
                  GtkPackType end = GTK_PACK_START) {
    Packing packing = PackingOf(child);
    // The widget's type name is appended to each failure to show which child failed.
    EXPECT_EQ(packing.expand, expand) << G_OBJECT_TYPE_NAME(child);
    EXPECT_EQ(packing.fill, fill) << G_OBJECT_TYPE_NAME(child);
    EXPECT_EQ(packing.padding, padding) << G_OBJECT_TYPE_NAME(child);
    EXPECT_EQ(packing.end, end) << G_OBJECT_TYPE_NAME(child);
}

void ExpectBox(GtkWidget* box, GtkOrientation orientation, int spacing, size_t children) {
    // Asserted first so that the box casts that follow are valid; every box checked here is
    // expected to be non-homogeneous.
    ASSERT_TRUE(GTK_IS_BOX(box));
    EXPECT_EQ(gtk_orientable_get_orientation(GTK_ORIENTABLE(box)), orientation);
    EXPECT_EQ(gtk_box_get_spacing(GTK_BOX(box)), spacing);
    EXPECT_FALSE(gtk_box_get_homogeneous(GTK_BOX(box)));
    EXPECT_EQ(Children(box).size(), children);
}

// An empty label that only pushes its neighbours to the right.
void ExpectSpacer(GtkWidget* widget, unsigned padding) {
    ASSERT_TRUE(GTK_IS_LABEL(widget));
    // An empty label that indents its neighbour by its padding alone.
    EXPECT_EQ(LabelText(widget), "");
    ExpectPacked(widget, false, false, padding);
}

void ExpectLeftAligned(GtkWidget* label) {
    gfloat x = -1, y = -1;
    // x 0 means left-aligned, and y 0.5 means vertically centred.
    gtk_misc_get_alignment(GTK_MISC(label), &x, &y);
    EXPECT_EQ(x, 0.0f);
    EXPECT_EQ(y, 0.5f);
}

bool HasMnemonicLabel(GtkWidget* widget, const std::string& text) {
    GList* labels = gtk_widget_list_mnemonic_labels(widget);
    bool found = false;
    for (GList* l = labels; l; l = l->next)
        found = found || LabelText(GTK_WIDGET(l->data)) == text;
    g_list_free(labels);
    return found;
}

TEST_F(RestoreTest, WidgetTreeHasItsSpacingPaddingAndPolicies) {
    Build(SampleAnnotations(), {"/bin/true"});
    // Expects a window with a 12-pixel border that opens centred, holding a five-row vertical box.
    EXPECT_EQ(gtk_container_get_border_width(GTK_CONTAINER(dialogWindow)), 12u);
    GtkWindowPosition position = GTK_WIN_POS_NONE;
    g_object_get(dialogWindow, "window-position", &position, nullptr);
    EXPECT_EQ(position, GTK_WIN_POS_CENTER);

    GtkWidget* mainBox = gtk_bin_get_child(GTK_BIN(dialogWindow));
    // The rows are the heading, the description, the indented report section, the progress row and
    // the button row.
    ExpectBox(mainBox, GTK_ORIENTATION_VERTICAL, 6, 5);
    std::vector<GtkWidget*> rows = Children(mainBox);
    ASSERT_EQ(rows.size(), 5u);

    GtkWidget* heading = rows[0];
    ExpectPacked(heading, false, false, 0);
    ExpectLeftAligned(heading);
    EXPECT_TRUE(gtk_label_get_use_markup(GTK_LABEL(heading)));

    GtkWidget* description = rows[1];
    EXPECT_EQ(LabelText(description), "DemoApp had a problem and crashed.");
    ExpectPacked(description, true, true, 0);
    ExpectLeftAligned(description);
    EXPECT_EQ(gtk_label_get_max_width_chars(GTK_LABEL(description)), 48);
    EXPECT_TRUE(gtk_label_get_line_wrap(GTK_LABEL(description)));
    EXPECT_TRUE(gtk_label_get_selectable(GTK_LABEL(description)));

    GtkWidget* outerIndent = rows[2];
    ExpectBox(outerIndent, GTK_ORIENTATION_HORIZONTAL, 0, 2);
    ExpectPacked(outerIndent, false, false, 0);
    // A 6-pixel spacer indents the send column, the inner spacer indents the options by another 6,
    // and the email spacer adds 9 before the entry.
    ExpectSpacer(Children(outerIndent)[0], 6);
    GtkWidget* reportColumn = Children(outerIndent)[1];
    ExpectBox(reportColumn, GTK_ORIENTATION_VERTICAL, 0, 2);
    ExpectPacked(reportColumn, true, true, 0);
    EXPECT_EQ(Children(reportColumn)[0], sendCheck);
    ExpectPacked(sendCheck, false, false, 0);

    GtkWidget* innerIndent = Children(reportColumn)[1];
    ExpectBox(innerIndent, GTK_ORIENTATION_HORIZONTAL, 0, 2);
    ExpectPacked(innerIndent, false, false, 0);
    ExpectSpacer(Children(innerIndent)[0], 6);
    GtkWidget* options = Children(innerIndent)[1];
    // Five options exist only because SampleAnnotations includes a URL: the Details row, the
    // comment scroller, the URL box, the email box and the email row.
    ExpectBox(options, GTK_ORIENTATION_VERTICAL, 6, 5);
    ExpectPacked(options, true, true, 0);
    std::vector<GtkWidget*> option = Children(options);

    GtkWidget* detailsRow = option[0];
    ASSERT_TRUE(GTK_IS_BUTTON_BOX(detailsRow));
    ExpectBox(detailsRow, GTK_ORIENTATION_HORIZONTAL, 6, 1);
    EXPECT_EQ(gtk_button_box_get_layout(GTK_BUTTON_BOX(detailsRow)), GTK_BUTTONBOX_START);
    ExpectPacked(detailsRow, false, false, 0);
    EXPECT_EQ(Children(detailsRow)[0], detailsButton);
    ExpectPacked(detailsButton, false, false, 0);

    GtkWidget* scroller = option[1];
    ASSERT_TRUE(GTK_IS_SCROLLED_WINDOW(scroller));
    ExpectPacked(scroller, true, true, 0);
    GtkPolicyType horizontal, vertical;
    gtk_scrolled_window_get_policy(GTK_SCROLLED_WINDOW(scroller), &horizontal, &vertical);
    EXPECT_EQ(horizontal, GTK_POLICY_NEVER);
    EXPECT_EQ(vertical, GTK_POLICY_ALWAYS);
    EXPECT_EQ(gtk_scrolled_window_get_shadow_type(GTK_SCROLLED_WINDOW(scroller)), GTK_SHADOW_IN);
    // Both the minimum content height and the view's height request are 100; the width request of
    // -1 leaves the width free.
    EXPECT_EQ(gtk_scrolled_window_get_min_content_height(GTK_SCROLLED_WINDOW(scroller)), 100);
    EXPECT_EQ(gtk_bin_get_child(GTK_BIN(scroller)), commentView);
    EXPECT_FALSE(gtk_text_view_get_accepts_tab(GTK_TEXT_VIEW(commentView)));
    EXPECT_EQ(gtk_text_view_get_wrap_mode(GTK_TEXT_VIEW(commentView)), GTK_WRAP_WORD_CHAR);
    int width = 0, height = 0;
    gtk_widget_get_size_request(commentView, &width, &height);
    EXPECT_EQ(width, -1);
    EXPECT_EQ(height, 100);
    EXPECT_TRUE(HasMnemonicLabel(commentView, "Add a comment"));

    EXPECT_EQ(option[2], includeUrlCheck);
    ExpectPacked(includeUrlCheck, false, false, 0);
    EXPECT_EQ(option[3], emailMeCheck);
    ExpectPacked(emailMeCheck, false, false, 0);
    GtkWidget* emailRow = option[4];
    ExpectBox(emailRow, GTK_ORIENTATION_HORIZONTAL, 0, 2);
    ExpectPacked(emailRow, false, false, 0);
    ExpectSpacer(Children(emailRow)[0], 9);
    EXPECT_EQ(Children(emailRow)[1], emailEntry);
    ExpectPacked(emailEntry, true, true, 0);
    EXPECT_TRUE(HasMnemonicLabel(emailEntry, "Enter your email address here"));

    GtkWidget* progressRow = rows[3];
    ExpectBox(progressRow, GTK_ORIENTATION_HORIZONTAL, 6, 2);
    ExpectPacked(progressRow, true, true, 0);
    EXPECT_EQ(Children(progressRow)[0], throbberImage);
    ExpectPacked(throbberImage, false, false, 0);
    EXPECT_EQ(Children(progressRow)[1], progressLabel);
    ExpectPacked(progressLabel, true, true, 0);
    EXPECT_EQ(gtk_label_get_max_width_chars(GTK_LABEL(progressLabel)), 48);
    EXPECT_TRUE(gtk_label_get_line_wrap(GTK_LABEL(progressLabel)));

    GtkWidget* buttonRow = rows[4];
    ASSERT_TRUE(GTK_IS_BUTTON_BOX(buttonRow));
    ExpectBox(buttonRow, GTK_ORIENTATION_HORIZONTAL, 6, 2);
    EXPECT_EQ(gtk_button_box_get_layout(GTK_BUTTON_BOX(buttonRow)), GTK_BUTTONBOX_END);
    // The button row is packed at the end of the main box, so it stays at the bottom.
    ExpectPacked(buttonRow, false, false, 0, GTK_PACK_END);
    EXPECT_EQ(Children(buttonRow)[0], quitButton);
    EXPECT_EQ(Children(buttonRow)[1], restartButton);
    for (GtkWidget* button : {quitButton, restartButton}) {
        ExpectPacked(button, false, false, 0);
        EXPECT_TRUE(gtk_widget_get_can_default(button));
    }
}

TEST_F(RestoreTest, ThrobberComesFromTheProgramsDirectory) {
    Build(SampleAnnotations());
    // The build puts the image beside the program, so it loads as a picture
    // rather than the missing-image icon.
    GtkImageType type = gtk_image_get_storage_type(GTK_IMAGE(throbberImage));
    // Either storage type shows the image was loaded from the program's directory.
    EXPECT_TRUE(type == GTK_IMAGE_ANIMATION || type == GTK_IMAGE_PIXBUF) << type;

    ResetDialogState();
    char missing[] = "/nonexistent/dir/wreckpost";
    char* argv[] = {missing, nullptr};
    // This local argv stays in use only for this test; the next SetUp points programArgv at the
    // fixture's argv again.
    programArgv = argv;
    Build(SampleAnnotations());
    ASSERT_NE(throbberImage, nullptr);
    EXPECT_NE(gtk_widget_get_parent(throbberImage), nullptr);
    type = gtk_image_get_storage_type(GTK_IMAGE(throbberImage));
    // With no image found, a placeholder image widget is still created and packed, but it holds
    // neither a picture nor an animation.
    EXPECT_FALSE(type == GTK_IMAGE_ANIMATION || type == GTK_IMAGE_PIXBUF) << type;
}

TEST_F(RestoreTest, AutomaticSubmissionSendsWithoutAnyWindowAndWaits) {
    autoSubmit = true;
    WriteSettings("SubmitReport=0\n");
    // The event file name comes from the dump's base name: "auto-report.dmp" leads to
    // "auto-report-submission" inside eventsPath.
    dumpPath = settingsDir + "/auto-report.dmp";
    eventsPath = settingsDir;
    StringTable files;
    files["upload_file_minidump"] = dumpPath;
    // Nothing listens on port 9, so the worker fails fast and records that.
    EXPECT_TRUE(RunReportDialog(files, SampleAnnotations(), "http://127.0.0.1:9/submit", {"/x"}));

    // No window was built, the worker thread has been finished and cleared, and the URL was still
    // captured from the annotations.
    EXPECT_EQ(dialogWindow, nullptr);
    EXPECT_EQ(sendThread, nullptr);
    EXPECT_EQ(savedUrl, "https://example.org/page?q=1");
    std::ifstream event(settingsDir + "/auto-report-submission");
    ASSERT_TRUE(event.is_open()) << "the worker had not finished when the entry returned";
    std::stringstream text;
    text << event.rdbuf();
    // The record holds the dump's base name followed by false, the failed result of the attempt on
    // port 9.
    EXPECT_NE(text.str().find("\nauto-report\nfalse\n"), std::string::npos) << text.str();
}

}  // namespace
