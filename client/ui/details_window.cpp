#include "ui/details_window.h"

#include <algorithm>

#include "core/run_state.h"
#include "ui/report_dialog.h"
#include "ui/screen_area.h"

namespace {

// Strings are shown as the user would read them; anything else as the
// one-line JSON that goes over the wire.
std::string ValueForDisplay(const Json::Value& value) {
    if (value.isString()) return value.asString();
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// The annotation file is not checked for UTF-8 and may hold NUL bytes, while
// the buffer refuses a whole insertion over one bad byte; such bytes are shown
// as replacement characters so the rest of the report stays readable.
void AppendText(GtkTextBuffer* buffer, const std::string& text) {
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    gtk_text_buffer_insert(buffer, &end, valid, -1);
    g_free(valid);
}

// Opens large enough to read a whole report without scrolling sideways,
// but never larger than the screen's work area.
void OpenAtReadableSize(GtkWidget* dialog) {
    int width = 640, height = 480;
    GdkRectangle area;
    if (ScreenWorkArea(dialog, area)) {
        width = std::max(400, std::min(width, area.width - 48));
        height = std::max(200, std::min(height, area.height - 96));
    }
    gtk_window_set_default_size(GTK_WINDOW(dialog), width, height);
}

}  // namespace

std::string ComposeDetailsText(const Json::Value& annotations, const std::string& extraInfo) {
    std::string text;
    if (annotations.isObject()) {
        // Member names come out in the object's byte-wise order.
        for (const std::string& name : annotations.getMemberNames()) {
            // An instruction to the server, not something the user wrote
            // or the application recorded; it is still sent.
            if (name == "Throttleable") continue;
            text += name + ": " + ValueForDisplay(annotations[name]) + "\n";
        }
    }
    text += "\n";
    text += extraInfo;
    return text;
}

void ShowReportDetails(GtkButton*, gpointer) {
    GtkWidget* dialog = gtk_dialog_new_with_buttons(
        localizedStrings["ViewReportTitle"].c_str(),
        dialogWindow ? GTK_WINDOW(dialogWindow) : nullptr, GTK_DIALOG_MODAL, "gtk-ok",
        GTK_RESPONSE_OK, nullptr);

    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), scroller);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_AUTOMATIC,
                                   GTK_POLICY_ALWAYS);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroller), GTK_SHADOW_IN);
    // Overlay scroll bars only appear while the pointer moves over the view;
    // a bar that is "always" there has to be a classic one.
    gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(scroller), FALSE);
    gtk_widget_set_vexpand(scroller, TRUE);

    GtkWidget* view = gtk_text_view_new();
    gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD);
    gtk_widget_set_size_request(view, -1, 100);
    gtk_container_add(GTK_CONTAINER(scroller), view);

    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    gtk_text_buffer_set_text(buffer, "", -1);
    AppendText(buffer, ComposeDetailsText(reportAnnotations, localizedStrings["ExtraReportInfo"]));

    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    gtk_widget_set_size_request(dialog, 400, 200);
    OpenAtReadableSize(dialog);
    gtk_widget_show_all(dialog);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}
