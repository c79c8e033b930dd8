#include "ui/dialog_behaviour.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/localized.h"
#include "core/report_files.h"
#include "core/run_state.h"
#include "core/settings.h"
#include "ui/report_dialog.h"
#include "upload/desktop_proxy.h"
#include "upload/send_worker.h"

namespace {

const char kHintProviderKey[] = "wreckpost-hint-css";

bool IsTicked(GtkWidget* check) {
    return check && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(check));
}

void SetSensitive(GtkWidget* widget, bool sensitive) {
    if (widget) gtk_widget_set_sensitive(widget, sensitive);
}

std::string WholeBufferText(GtkTextBuffer* buffer) {
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

// The hint is drawn in the theme's insensitive text colour. A style provider
// on the widget itself also reaches the text view's inner text node, which a
// colour override on the widget node would not.
void SetHintColour(GtkWidget* widget, bool hint) {
    GtkStyleContext* context = gtk_widget_get_style_context(widget);
    gpointer old = g_object_get_data(G_OBJECT(widget), kHintProviderKey);
    if (old) {
        gtk_style_context_remove_provider(context, GTK_STYLE_PROVIDER(old));
        g_object_set_data(G_OBJECT(widget), kHintProviderKey, nullptr);
    }
    if (!hint) return;

    GdkRGBA colour;
    gtk_style_context_save(context);
    gtk_style_context_set_state(context, GTK_STATE_FLAG_INSENSITIVE);
    gtk_style_context_get_color(context, GTK_STATE_FLAG_INSENSITIVE, &colour);
    gtk_style_context_restore(context);
    gchar* colourText = gdk_rgba_to_string(&colour);
    std::string css = std::string("entry, textview, textview text { color: ") + colourText + "; }";
    g_free(colourText);

    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(context, GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_set_data_full(G_OBJECT(widget), kHintProviderKey, provider, g_object_unref);
}

// Starts the crashed application again without waiting for it; the
// environment prepared for it is inherited.
void LaunchRestart() {
    if (restartArgv.empty()) return;
    char** args = static_cast<char**>(calloc(restartArgv.size() + 1, sizeof(char*)));
    if (!args) return;
    for (size_t i = 0; i < restartArgv.size(); ++i)
        args[i] = const_cast<char*>(restartArgv[i].c_str());
    pid_t pid = fork();
    if (pid == 0) {
        execv(args[0], args);
        _exit(1);
    }
    free(args);
}

// What Quit and Restart share after the settings are saved.
void SendOrClose() {
    if (IsTicked(sendCheck)) {
        sendAttempted = true;
        BeginSending();
    } else {
        EndDialogLoop();
    }
}

// A report left pending is sent by a later run only with the consent the
// settings file records (the send box, saved when the user sent it).
bool WillBeSentLater() {
    StringTable settings;
    if (!ReadSettingsFile(settings)) return false;
    auto consent = settings.find("SubmitReport");
    return consent != settings.end() && consent->second == "1" && IsRegularFile(dumpPath);
}

std::string Escaped(const std::string& text) {
    gchar* escaped = g_markup_escape_text(text.c_str(), -1);
    std::string result = escaped;
    g_free(escaped);
    return result;
}

// The failure text with, in smaller type beneath it, why the upload failed
// and whether the report will be tried again.
std::string FailureMarkup() {
    std::string details;
    if (!sendFailureText.empty())
        details = FormatLocalized(localizedStrings["ReportFailureReason"], {sendFailureText}, 2048);
    if (WillBeSentLater()) {
        const std::string& retry = localizedStrings["ReportRetryLater"];
        if (!details.empty() && !retry.empty()) details += "\n";
        details += retry;
    }
    std::string markup = Escaped(localizedStrings["ReportSubmitFailed"]);
    if (!details.empty()) markup += "\n<small>" + Escaped(details) + "</small>";
    return markup;
}

void HideDialogAndEnd() {
    // The window goes at once even if a send is still running; the caller of
    // the loop waits for the worker afterwards.
    if (dialogWindow) gtk_widget_hide(dialogWindow);
    EndDialogLoop();
}

}  // namespace

void SaveSettings() {
    DialogChoices choices;
    choices.emailHintShown = emailHintShown;
    choices.email = gtk_entry_get_text(GTK_ENTRY(emailEntry));
    choices.emailMe = IsTicked(emailMeCheck);
    choices.hasIncludeUrl = includeUrlCheck != nullptr;
    choices.includeUrl = IsTicked(includeUrlCheck);
    choices.submitReport = IsTicked(sendCheck);
    SaveSettingsChoices(choices);
}

void RefreshSendControls() {
    bool send = IsTicked(sendCheck);
    SetSensitive(detailsButton, send);
    SetSensitive(commentView, send);
    SetSensitive(includeUrlCheck, send);
    SetSensitive(emailMeCheck, send);
    SetSensitive(emailEntry, send && IsTicked(emailMeCheck));
    gtk_label_set_text(GTK_LABEL(progressLabel),
                       send ? localizedStrings["ReportPreSubmit2"].c_str() : "");
}

void RefreshEmailControls() {
    std::string text = gtk_entry_get_text(GTK_ENTRY(emailEntry));
    bool emailMe = IsTicked(emailMeCheck);
    gtk_widget_set_sensitive(emailEntry, emailMe);
    std::string address = emailMe ? text : std::string();
    if (address.empty() || emailHintShown)
        reportAnnotations.removeMember("Email");
    else
        reportAnnotations["Email"] = address;
}

void ApplyHint(GtkWidget* widget, bool focusIn, bool& hintShown, const std::string& hintText) {
    GtkTextBuffer* buffer = nullptr;
    if (GTK_IS_TEXT_VIEW(widget)) buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget));

    if (!focusIn) {
        std::string text = buffer ? WholeBufferText(buffer) : gtk_entry_get_text(GTK_ENTRY(widget));
        if (!text.empty()) return;
        // The flag goes up before the hint goes in, so the change handlers
        // drop the annotation instead of storing the hint.
        hintShown = true;
        if (buffer)
            gtk_text_buffer_set_text(buffer, hintText.c_str(), -1);
        else
            gtk_entry_set_text(GTK_ENTRY(widget), hintText.c_str());
        SetHintColour(widget, true);
    } else if (hintShown) {
        if (buffer)
            gtk_text_buffer_set_text(buffer, "", -1);
        else
            gtk_entry_set_text(GTK_ENTRY(widget), "");
        SetHintColour(widget, false);
        hintShown = false;
    }
}

gboolean OnWindowClose(GtkWidget*, GdkEvent*, gpointer) {
    SaveSettings();
    HideDialogAndEnd();
    return TRUE;
}

gboolean OnKeyPress(GtkWidget*, GdkEventKey* event, gpointer) {
    if (event->keyval != GDK_KEY_Escape) return FALSE;
    HideDialogAndEnd();
    return TRUE;
}

void OnQuitClicked(GtkButton*, gpointer) {
    SaveSettings();
    SendOrClose();
}

void OnRestartClicked(GtkButton*, gpointer) {
    SaveSettings();
    LaunchRestart();
    SendOrClose();
}

void OnSendToggled(GtkToggleButton*, gpointer) {
    RefreshSendControls();
}

void OnIncludeUrlToggled(GtkToggleButton*, gpointer) {
    if (IsTicked(includeUrlCheck))
        reportAnnotations["URL"] = savedUrl;
    else
        reportAnnotations.removeMember("URL");
}

void OnEmailMeToggled(GtkToggleButton*, gpointer) {
    RefreshEmailControls();
}

void OnEmailChanged(GtkEditable*, gpointer) {
    RefreshEmailControls();
}

gboolean OnEmailFocus(GtkWidget*, GdkEventFocus* event, gpointer) {
    ApplyHint(emailEntry, event->in != 0, emailHintShown, localizedStrings["EmailGrayText"]);
    return FALSE;
}

gboolean OnCommentFocus(GtkWidget*, GdkEventFocus* event, gpointer) {
    ApplyHint(commentView, event->in != 0, commentHintShown, localizedStrings["CommentGrayText"]);
    return FALSE;
}

void OnCommentChanged(GtkTextBuffer* buffer, gpointer) {
    std::string text = WholeBufferText(buffer);
    if (text.empty() || commentHintShown)
        reportAnnotations.removeMember("Comments");
    else
        reportAnnotations["Comments"] = text;
}

void OnCommentInsert(GtkTextBuffer* buffer, GtkTextIter*, gchar* text, gint length, gpointer) {
    size_t added = length >= 0 ? static_cast<size_t>(length) : (text ? strlen(text) : 0);
    // An insertion that would pass the limit is refused whole, never cut.
    if (WholeBufferText(buffer).size() + added > static_cast<size_t>(kMaxCommentBytes))
        g_signal_stop_emission_by_name(buffer, "insert-text");
}

void BeginSending() {
    // Every control that edits the annotations goes dead before the worker
    // starts reading them, and none comes back: there is no retry.
    SetSensitive(sendCheck, false);
    SetSensitive(detailsButton, false);
    SetSensitive(commentView, false);
    SetSensitive(includeUrlCheck, false);
    SetSensitive(emailMeCheck, false);
    SetSensitive(emailEntry, false);
    SetSensitive(quitButton, false);
    SetSensitive(restartButton, false);
    gtk_widget_show_all(throbberImage);
    gtk_label_set_text(GTK_LABEL(progressLabel), localizedStrings["ReportDuringSubmit2"].c_str());
    ReadDesktopProxy();
    sendFinished = PostSendFinished;
    sendThread = g_thread_new("send", ReportSendWorker, nullptr);
}

void PostSendFinished(SendOutcome outcome) {
    // A discarded report was still uploaded: the dialog says so.
    g_idle_add(OnSendFinished, GINT_TO_POINTER(outcome == UploadFailed ? 0 : 1));
}

gboolean OnSendFinished(gpointer outcome) {
    // After the loop has ended the window is gone and nobody waits for the
    // close timeout any more.
    if (dialogLoopEnded) return FALSE;
    gtk_widget_hide(throbberImage);
    if (outcome)
        gtk_label_set_text(GTK_LABEL(progressLabel), localizedStrings["ReportSubmitSuccess"].c_str());
    else
        gtk_label_set_markup(GTK_LABEL(progressLabel), FailureMarkup().c_str());
    g_timeout_add(kOutcomeDisplayMs, FinishDialog, nullptr);
    return FALSE;
}

gboolean FinishDialog(gpointer) {
    if (!autoSubmit) EndDialogLoop();
    JoinSendThread();
    return FALSE;
}
