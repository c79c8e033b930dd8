// The report details window and the text it lists.
#include "ui/details_window.h"

#include "core/run_state.h"
#include "dialog_test_support.h"
#include "ui/report_dialog.h"

namespace {

// The expected text shows that keys are sorted by byte, so "a" comes after "Nested" and "Ratio".
// Strings appear raw, with their newlines, quotes and tabs unescaped, while other values appear as
// compact JSON. A blank line comes before the trailing text. Throttleable is left out of the
// listing.
TEST(DetailsText, ListsMembersInByteOrderWithJsonForNonStrings) {
    Json::Value annotations(Json::objectValue);
    annotations["B"] = "second";
    annotations["A"] = "first";
    annotations["a"] = "lower case sorts after upper";
    annotations["Comments"] = "line one\nline \"two\"\ttabbed";
    annotations["Count"] = 42;
    annotations["Ratio"] = 0.5;
    annotations["Flag"] = true;
    annotations["Nothing"] = Json::Value();
    annotations["Nested"]["inner"]["deep"] = "x";
    annotations["Nested"]["list"].append(1);
    annotations["Nested"]["list"].append("two");
    annotations["Throttleable"] = "1";  // sent, but not the user's business

    EXPECT_EQ(ComposeDetailsText(annotations, "Trailing text."),
              "A: first\n"
              "B: second\n"
              "Comments: line one\nline \"two\"\ttabbed\n"
              "Count: 42\n"
              "Flag: true\n"
              "Nested: {\"inner\":{\"deep\":\"x\"},\"list\":[1,\"two\"]}\n"
              "Nothing: null\n"
              "Ratio: 0.5\n"
              "a: lower case sorts after upper\n"
              "\n"
              "Trailing text.");
}

// With no members the list part is empty, so the result is just the separating newline followed by
// the info text, even when the info is empty.
TEST(DetailsText, EmptyReportGivesAnEmptyLineAndTheInfo) {
    EXPECT_EQ(ComposeDetailsText(Json::Value(Json::objectValue), "Info"), "\nInfo");
    EXPECT_EQ(ComposeDetailsText(Json::Value(Json::objectValue), ""), "\n");
}

using DetailsWindowTest = DialogTest;

// InspectAndClose fills this from the first visible dialog it finds. editable starts true, so a
// window without a text view fails the read-only check.
struct SeenWindow {
    bool found = false;
    std::string title;
    std::string text;
    bool modal = false;
    GtkWindow* parent = nullptr;
    int width = 0;
    int height = 0;
    int defaultWidth = 0;
    int defaultHeight = 0;
    bool editable = true;
};

// Searches the containers depth first and returns the first text view it finds, or null; the
// sibling loop stops as soon as one is found.
GtkWidget* FindTextView(GtkWidget* widget) {
    if (GTK_IS_TEXT_VIEW(widget)) return widget;
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkWidget* found = nullptr;
    for (GList* l = children; l && !found; l = l->next) found = FindTextView(GTK_WIDGET(l->data));
    g_list_free(children);
    return found;
}

// Runs inside the details window's own loop: records what it shows and
// presses OK.
gboolean InspectAndClose(gpointer data) {
    SeenWindow* seen = static_cast<SeenWindow*>(data);
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l; l = l->next) {
        GtkWidget* window = GTK_WIDGET(l->data);
        // Only visible GtkDialogs count, so the report window, a plain toplevel, is skipped.
        if (!GTK_IS_DIALOG(window) || !gtk_widget_get_visible(window)) continue;
        seen->found = true;
        seen->title = gtk_window_get_title(GTK_WINDOW(window));
        seen->modal = gtk_window_get_modal(GTK_WINDOW(window));
        seen->parent = gtk_window_get_transient_for(GTK_WINDOW(window));
        gtk_widget_get_size_request(window, &seen->width, &seen->height);
        gtk_window_get_default_size(GTK_WINDOW(window), &seen->defaultWidth, &seen->defaultHeight);
        GtkWidget* view = FindTextView(window);
        if (view) {
            GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
            GtkTextIter start, end;
            gtk_text_buffer_get_bounds(buffer, &start, &end);
            gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
            seen->text = text;
            g_free(text);
            seen->editable = gtk_text_view_get_editable(GTK_TEXT_VIEW(view));
        }
        // Answering OK ends the details window's loop, which the test's gtk_button_clicked call is
        // blocked in, so the test can continue.
        gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_OK);
    }
    g_list_free(windows);
    // Until a dialog has appeared, the timeout fires again every 20 ms.
    return seen->found ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

TEST_F(DetailsWindowTest, ShowsTheCurrentAnnotationsIncludingTypedComment) {
    WriteSettings("SubmitReport=1\n");
    Build(SampleAnnotations());
    gtk_widget_show_all(dialogWindow);
    SendFocus(commentView, true);
    TypeIntoComment("typed\nby hand");
    // Unticking the box removes "URL" from the annotations, which is why the expected text has no
    // URL line.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(includeUrlCheck), FALSE);

    SeenWindow seen;
    // The details window runs its loop inside the click, so the inspection has to be scheduled
    // before the click.
    g_timeout_add(20, InspectAndClose, &seen);
    gtk_button_clicked(GTK_BUTTON(detailsButton));

    ASSERT_TRUE(seen.found);
    EXPECT_EQ(seen.title, "Report Contents");
    EXPECT_TRUE(seen.modal);
    EXPECT_EQ(seen.parent, GTK_WINDOW(dialogWindow));
    EXPECT_EQ(seen.width, 400);
    EXPECT_EQ(seen.height, 200);
    // Opens larger than its minimum, to show a whole report on this screen.
    EXPECT_EQ(seen.defaultWidth, 640);
    EXPECT_EQ(seen.defaultHeight, 480);
    EXPECT_FALSE(seen.editable);
    EXPECT_EQ(seen.text,
              "Comments: typed\nby hand\n"
              "ProductName: DemoApp\n"
              "Version: 1.0\n"
              "\n"
              "This report also contains technical information.");

    // The window is gone afterwards and a second press builds a fresh one
    // from the annotations as they are now (comment hint shown: no comment).
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(commentView)), "", -1);
    // Leaving the emptied view brings the hint back. The second listing must then hold neither a
    // comment nor the hint text.
    SendFocus(commentView, false);
    SeenWindow second;
    g_timeout_add(20, InspectAndClose, &second);
    gtk_button_clicked(GTK_BUTTON(detailsButton));
    ASSERT_TRUE(second.found);
    EXPECT_EQ(second.text.find("Comments"), std::string::npos);
    EXPECT_EQ(second.text.find("Add a comment"), std::string::npos);
}

TEST_F(DetailsWindowTest, BytesThatAreNotTextOnlySpoilTheirOwnCharacters) {
    // The annotation file is not checked for UTF-8, and "\u0000" escapes
    // give NUL bytes; the rest of the list must still be shown.
    Json::Value annotations = SampleAnnotations(false);
    // Each of the two non-text bytes turns into one replacement character in the shown text, while
    // "ab" and "cd" stay as they are.
    annotations["Broken"] = std::string("ab\xFF\xFE" "cd");
    // The length argument keeps the NUL inside the string; without it the constructor would stop
    // after "x".
    annotations["Nul"] = std::string("x\0y", 3);
    WriteSettings("SubmitReport=1\n");
    Build(annotations);
    gtk_widget_show_all(dialogWindow);

    SeenWindow seen;
    g_timeout_add(20, InspectAndClose, &seen);
    gtk_button_clicked(GTK_BUTTON(detailsButton));
    ASSERT_TRUE(seen.found);
    const std::string bad = "\xEF\xBF\xBD";  // the replacement character
    // Broken and Nul sort ahead of ProductName, and the invalid bytes do not cut the listing
    // short.
    EXPECT_EQ(seen.text,
              "Broken: ab" + bad + bad + "cd\n"
              "Nul: x" + bad + "y\n"
              "ProductName: DemoApp\n"
              "Version: 1.0\n"
              "\n"
              "This report also contains technical information.");
    // What is sent stays as it came.
    EXPECT_EQ(reportAnnotations["Nul"].asString(), std::string("x\0y", 3));
}

}  // namespace
