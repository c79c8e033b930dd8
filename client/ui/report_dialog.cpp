#include "ui/report_dialog.h"

#include <algorithm>

#include "core/programs.h"
#include "core/run_state.h"
#include "core/settings.h"
#include "ui/details_window.h"
#include "ui/dialog_behaviour.h"
#include "ui/screen_area.h"
#include "upload/desktop_proxy.h"
#include "upload/send_worker.h"

std::vector<std::string> restartArgv;
std::string savedUrl;
bool sendAttempted = false;
GThread* sendThread = nullptr;
bool commentHintShown = true;
bool emailHintShown = true;
bool dialogLoopEnded = false;

GtkWidget* dialogWindow = nullptr;
GtkWidget* sendCheck = nullptr;
GtkWidget* detailsButton = nullptr;
GtkWidget* commentView = nullptr;
GtkWidget* includeUrlCheck = nullptr;
GtkWidget* emailMeCheck = nullptr;
GtkWidget* emailEntry = nullptr;
GtkWidget* throbberImage = nullptr;
GtkWidget* progressLabel = nullptr;
GtkWidget* quitButton = nullptr;
GtkWidget* restartButton = nullptr;

namespace {

// A settings value counts as true unless it starts with "0" (empty is true).
bool SettingIsTrue(const std::string& value) {
    return value.empty() || value[0] != '0';
}

void PackStart(GtkWidget* box, GtkWidget* child, bool expand, bool fill, unsigned padding) {
    gtk_box_pack_start(GTK_BOX(box), child, expand, fill, padding);
}

GtkWidget* NewBox(GtkOrientation orientation, int spacing) {
    GtkWidget* box = gtk_box_new(orientation, spacing);
    gtk_box_set_homogeneous(GTK_BOX(box), FALSE);
    return box;
}

// The width, in characters, that the dialog's texts wrap at.
constexpr int kTextWidthChars = 48;
// A button's text beyond this is cut with an ellipsis (and shown whole as
// its tooltip): two buttons with long product names must not widen the window.
constexpr int kButtonWidthChars = 22;
// Room kept for the window manager's title bar when the window is fitted
// into the screen's work area.
constexpr int kDecorationAllowance = 48;

// Long words (a product name without blanks) still wrap.
void WrapLabel(GtkWidget* label) {
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_max_width_chars(GTK_LABEL(label), kTextWidthChars);
}

GtkWidget* NewCheck(const char* key) {
    GtkWidget* check = gtk_check_button_new_with_label(localizedStrings[key].c_str());
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(check));
    WrapLabel(label);
    gtk_label_set_xalign(GTK_LABEL(label), 0.0);
    return check;
}

GtkWidget* NewButton(const char* key) {
    const std::string& text = localizedStrings[key];
    GtkWidget* button = gtk_button_new_with_label(text.c_str());
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(button));
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
    // A button box sizes its buttons by their minimum width, which for a
    // text that may be cut is only the ellipsis unless asked for more.
    long length = g_utf8_strlen(text.c_str(), -1);
    gtk_label_set_width_chars(GTK_LABEL(label), static_cast<int>(std::min<long>(length, kButtonWidthChars)));
    gtk_label_set_max_width_chars(GTK_LABEL(label), kButtonWidthChars);
    if (length > kButtonWidthChars)
        gtk_widget_set_tooltip_text(button, text.c_str());
    return button;
}

std::string ThrobberPath() {
    gchar* path = g_build_filename(ProgramDirectory().c_str(), "Throbber-small.gif", nullptr);
    std::string result = path;
    g_free(path);
    return result;
}

// On a screen too low for the whole dialog (a small one, or a large scale)
// the rows above the buttons go into a scroller that fits, so the buttons
// stay reachable; otherwise the tree stays as built.
void FitToScreen(GtkWidget* mainBox, GtkWidget* buttonRow) {
    GdkRectangle area;
    if (!ScreenWorkArea(dialogWindow, area)) return;
    // Hidden widgets ask for no room: measure the rows as they will be shown.
    gtk_widget_show_all(mainBox);
    gtk_widget_hide(throbberImage);
    GtkRequisition natural;
    gtk_widget_get_preferred_size(mainBox, nullptr, &natural);
    int border = 2 * static_cast<int>(gtk_container_get_border_width(GTK_CONTAINER(dialogWindow)));
    int room = area.height - kDecorationAllowance;
    if (natural.height + border <= room) return;

    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER,
                                   GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(scroller), TRUE);
    // A classic bar shows at once that there is more below.
    gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(scroller), FALSE);
    GtkWidget* content = NewBox(GTK_ORIENTATION_VERTICAL, 6);
    gtk_container_add(GTK_CONTAINER(scroller), content);
    // Moving the focus with the keyboard scrolls the focused control into view.
    gtk_container_set_focus_vadjustment(
        GTK_CONTAINER(content), gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller)));
    GList* rows = gtk_container_get_children(GTK_CONTAINER(mainBox));
    for (GList* row = rows; row; row = row->next) {
        GtkWidget* child = GTK_WIDGET(row->data);
        if (child == buttonRow) continue;
        gboolean expand = FALSE, fill = FALSE;
        guint padding = 0;
        gtk_container_child_get(GTK_CONTAINER(mainBox), child, "expand", &expand, "fill", &fill,
                                "padding", &padding, nullptr);
        g_object_ref(child);
        gtk_container_remove(GTK_CONTAINER(mainBox), child);
        gtk_box_pack_start(GTK_BOX(content), child, expand, fill, padding);
        g_object_unref(child);
    }
    g_list_free(rows);
    GtkRequisition buttons;
    gtk_widget_get_preferred_size(buttonRow, nullptr, &buttons);
    int height = std::max(room - border - buttons.height - 6, 100);
    gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(scroller), height);
    gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroller), height);
    PackStart(mainBox, scroller, true, true, 0);
    gtk_widget_show_all(scroller);
    gtk_widget_hide(throbberImage);
}

void BuildOptionsColumn(GtkWidget* options) {
    GtkWidget* detailsRow = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_box_set_spacing(GTK_BOX(detailsRow), 6);
    gtk_button_box_set_layout(GTK_BUTTON_BOX(detailsRow), GTK_BUTTONBOX_START);
    PackStart(options, detailsRow, false, false, 0);
    detailsButton = gtk_button_new_with_label(localizedStrings["Details"].c_str());
    PackStart(detailsRow, detailsButton, false, false, 0);
    g_signal_connect(detailsButton, "clicked", G_CALLBACK(ShowReportDetails), nullptr);

    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    // Packed explicitly: a plain container add no longer expands in GTK 3.
    PackStart(options, scroller, true, true, 0);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER,
                                   GTK_POLICY_ALWAYS);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroller), GTK_SHADOW_IN);
    gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(scroller), 100);
    // Overlay scroll bars only appear while the pointer moves over the view;
    // a bar that is "always" there has to be a classic one.
    gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(scroller), FALSE);
    commentView = gtk_text_view_new();
    gtk_text_view_set_accepts_tab(GTK_TEXT_VIEW(commentView), FALSE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(commentView), GTK_WRAP_WORD_CHAR);
    gtk_widget_set_size_request(commentView, -1, 100);
    gtk_container_add(GTK_CONTAINER(scroller), commentView);
    g_signal_connect(commentView, "focus-in-event", G_CALLBACK(OnCommentFocus), nullptr);
    g_signal_connect(commentView, "focus-out-event", G_CALLBACK(OnCommentFocus), nullptr);
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(commentView));
    g_signal_connect(buffer, "changed", G_CALLBACK(OnCommentChanged), nullptr);
    g_signal_connect(buffer, "insert-text", G_CALLBACK(OnCommentInsert), nullptr);
    // Gives the view an accessible name; the label itself is never shown.
    GtkWidget* commentLabel = gtk_label_new(localizedStrings["CommentGrayText"].c_str());
    gtk_label_set_mnemonic_widget(GTK_LABEL(commentLabel), commentView);
    g_object_ref_sink(commentLabel);

    if (reportAnnotations.isMember("URL")) {
        includeUrlCheck = NewCheck("CheckIncludeURL");
        PackStart(options, includeUrlCheck, false, false, 0);
        g_signal_connect(includeUrlCheck, "clicked", G_CALLBACK(OnIncludeUrlToggled), nullptr);
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(includeUrlCheck), TRUE);
    }

    emailMeCheck = NewCheck("CheckAllowEmail");
    PackStart(options, emailMeCheck, false, false, 0);
    g_signal_connect(emailMeCheck, "clicked", G_CALLBACK(OnEmailMeToggled), nullptr);

    GtkWidget* emailRow = NewBox(GTK_ORIENTATION_HORIZONTAL, 0);
    PackStart(options, emailRow, false, false, 0);
    PackStart(emailRow, gtk_label_new(""), false, false, 9);
    emailEntry = gtk_entry_new();
    PackStart(emailRow, emailEntry, true, true, 0);
    g_signal_connect(emailEntry, "changed", G_CALLBACK(OnEmailChanged), nullptr);
    g_signal_connect(emailEntry, "focus-in-event", G_CALLBACK(OnEmailFocus), nullptr);
    g_signal_connect(emailEntry, "focus-out-event", G_CALLBACK(OnEmailFocus), nullptr);
    GtkWidget* emailLabel = gtk_label_new(localizedStrings["EmailGrayText"].c_str());
    gtk_label_set_mnemonic_widget(GTK_LABEL(emailLabel), emailEntry);
    g_object_ref_sink(emailLabel);
}

void BuildWidgetTree() {
    dialogWindow = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(dialogWindow), localizedStrings["WreckpostTitle"].c_str());
    gtk_window_set_resizable(GTK_WINDOW(dialogWindow), FALSE);
    gtk_window_set_position(GTK_WINDOW(dialogWindow), GTK_WIN_POS_CENTER);
    gtk_container_set_border_width(GTK_CONTAINER(dialogWindow), 12);
    g_signal_connect(dialogWindow, "delete-event", G_CALLBACK(OnWindowClose), nullptr);
    g_signal_connect(dialogWindow, "key_press_event", G_CALLBACK(OnKeyPress), nullptr);

    GtkWidget* mainBox = NewBox(GTK_ORIENTATION_VERTICAL, 6);
    gtk_container_add(GTK_CONTAINER(dialogWindow), mainBox);

    GtkWidget* heading = gtk_label_new("");
    PackStart(mainBox, heading, false, false, 0);
    WrapLabel(heading);
    gtk_misc_set_alignment(GTK_MISC(heading), 0.0, 0.5);
    // The heading is trusted markup from the strings file, so it is not escaped.
    std::string markup = "<b>" + localizedStrings["WreckpostSorry"] + "</b>";
    gtk_label_set_markup(GTK_LABEL(heading), markup.c_str());

    GtkWidget* description =
        gtk_label_new(localizedStrings["WreckpostDescriptionText2"].c_str());
    PackStart(mainBox, description, true, true, 0);
    WrapLabel(description);
    gtk_label_set_selectable(GTK_LABEL(description), TRUE);
    gtk_misc_set_alignment(GTK_MISC(description), 0.0, 0.5);

    GtkWidget* outerIndent = NewBox(GTK_ORIENTATION_HORIZONTAL, 0);
    PackStart(mainBox, outerIndent, false, false, 0);
    PackStart(outerIndent, gtk_label_new(""), false, false, 6);
    GtkWidget* reportColumn = NewBox(GTK_ORIENTATION_VERTICAL, 0);
    PackStart(outerIndent, reportColumn, true, true, 0);

    sendCheck = NewCheck("CheckSendReport");
    PackStart(reportColumn, sendCheck, false, false, 0);
    g_signal_connect(sendCheck, "clicked", G_CALLBACK(OnSendToggled), nullptr);

    GtkWidget* innerIndent = NewBox(GTK_ORIENTATION_HORIZONTAL, 0);
    PackStart(reportColumn, innerIndent, false, false, 0);
    PackStart(innerIndent, gtk_label_new(""), false, false, 6);
    GtkWidget* options = NewBox(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_set_spacing(GTK_BOX(options), 6);
    PackStart(innerIndent, options, true, true, 0);
    BuildOptionsColumn(options);

    GtkWidget* progressRow = NewBox(GTK_ORIENTATION_HORIZONTAL, 6);
    PackStart(mainBox, progressRow, true, true, 0);
    throbberImage = gtk_image_new_from_file(ThrobberPath().c_str());
    PackStart(progressRow, throbberImage, false, false, 0);
    progressLabel = gtk_label_new(localizedStrings["ReportPreSubmit2"].c_str());
    PackStart(progressRow, progressLabel, true, true, 0);
    WrapLabel(progressLabel);

    GtkWidget* buttonRow = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_box_pack_end(GTK_BOX(mainBox), buttonRow, FALSE, FALSE, 0);
    gtk_box_set_spacing(GTK_BOX(buttonRow), 6);
    gtk_button_box_set_layout(GTK_BUTTON_BOX(buttonRow), GTK_BUTTONBOX_END);
    quitButton = NewButton("Quit2");
    PackStart(buttonRow, quitButton, false, false, 0);
    gtk_widget_set_can_default(quitButton, TRUE);
    g_signal_connect(quitButton, "clicked", G_CALLBACK(OnQuitClicked), nullptr);
    if (!restartArgv.empty()) {
        restartButton = NewButton("Restart");
        PackStart(buttonRow, restartButton, false, false, 0);
        gtk_widget_set_can_default(restartButton, TRUE);
        g_signal_connect(restartButton, "clicked", G_CALLBACK(OnRestartClicked), nullptr);
    }

    // Before the focus is given: moving rows into a scroller drops it.
    FitToScreen(mainBox, buttonRow);
    gtk_widget_grab_focus(sendCheck);
    gtk_widget_grab_default(restartButton ? restartButton : quitButton);
}

// Applies the stored choices; the toggles and the entry emit their signals,
// so the handlers keep the annotations in step while this runs.
void RestoreSettings() {
    StringTable settings;
    if (!ReadSettingsFile(settings)) return;
    auto email = settings.find("Email");
    if (email != settings.end()) {
        gtk_entry_set_text(GTK_ENTRY(emailEntry), email->second.c_str());
        emailHintShown = false;
    }
    auto emailMe = settings.find("EmailMe");
    if (emailMe != settings.end())
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(emailMeCheck),
                                     SettingIsTrue(emailMe->second));
    auto includeUrl = settings.find("IncludeURL");
    if (includeUrl != settings.end() && includeUrlCheck)
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(includeUrlCheck),
                                     SettingIsTrue(includeUrl->second));
    auto submit = settings.find("SubmitReport");
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(sendCheck),
                                 submit == settings.end() || SettingIsTrue(submit->second));
}

}  // namespace

void BuildReportDialog() {
    BuildWidgetTree();
    RestoreSettings();
    RefreshEmailControls();
    RefreshSendControls();
    ApplyHint(commentView, false, commentHintShown, localizedStrings["CommentGrayText"]);
    ApplyHint(emailEntry, false, emailHintShown, localizedStrings["EmailGrayText"]);
}

void JoinSendThread() {
    if (!sendThread) return;
    g_thread_join(sendThread);
    // g_thread_join frees the handle; clearing it makes a second join a no-op.
    sendThread = nullptr;
}

void WaitForSendWorker() {
    JoinSendThread();
}

void EndDialogLoop() {
    if (dialogLoopEnded) return;
    dialogLoopEnded = true;
    if (gtk_main_level() > 0) gtk_main_quit();
}

void StoreDialogInputs(const StringTable& files, const Json::Value& annotations,
                       const std::string& url, const std::vector<std::string>& restartArgs) {
    uploadFiles = files;
    reportAnnotations = annotations.isObject() ? annotations : Json::Value(Json::objectValue);
    submissionUrl = url;
    restartArgv = restartArgs;
    savedUrl.clear();
    if (reportAnnotations.isMember("URL")) {
        const Json::Value& value = reportAnnotations["URL"];
        // Objects and arrays have no text form (asString would throw).
        if (value.isConvertibleTo(Json::stringValue)) savedUrl = value.asString();
    }
}

bool RunReportDialog(const StringTable& files, const Json::Value& annotations,
                     const std::string& url, const std::vector<std::string>& restartArgs) {
    StoreDialogInputs(files, annotations, url, restartArgs);

    if (autoSubmit) {
        ReadDesktopProxy();
        sendFinished = nullptr;  // nobody to tell: the run waits for the thread
        sendThread = g_thread_new("send", ReportSendWorker, nullptr);
        JoinSendThread();
        return true;
    }

    BuildReportDialog();
    gtk_widget_show_all(dialogWindow);
    gtk_widget_hide(throbberImage);
    gtk_main();
    dialogLoopEnded = true;
    // The window may have been closed while the worker was still sending:
    // its outcome files and log line must still be written before we return.
    WaitForSendWorker();
    return sendAttempted;
}

void ResetDialogState() {
    JoinSendThread();
    if (dialogWindow) gtk_widget_destroy(dialogWindow);
    dialogWindow = sendCheck = detailsButton = commentView = includeUrlCheck = nullptr;
    emailMeCheck = emailEntry = throbberImage = progressLabel = nullptr;
    quitButton = restartButton = nullptr;
    uploadFiles.clear();
    reportAnnotations = Json::Value(Json::objectValue);
    submissionUrl.clear();
    restartArgv.clear();
    savedUrl.clear();
    sendAttempted = false;
    commentHintShown = true;
    emailHintShown = true;
    dialogLoopEnded = false;
}
