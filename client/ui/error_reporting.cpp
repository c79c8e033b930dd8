/*
 * Starts GTK for the client and reports errors to the user. InitInterface sets interfaceReady only
 * after GTK has started, and NotifyError reads that flag to choose between a modal dialog and a
 * line on standard output. In automatic submission NotifyError says nothing at all.
 */
#include "ui/error_reporting.h"

#include <gtk/gtk.h>
#include <signal.h>
#include <stdio.h>

#include "core/localized.h"
#include "core/run_state.h"

// Stays false until gtk_init_check succeeds, so errors raised before that are printed and no GTK
// call is made for them.
bool interfaceReady = false;

bool InitInterface() {
    // The crashed application may have left signals blocked for its child.
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_UNBLOCK, &all, nullptr);
    // GLib's thread support needs no initialisation call since 2.32.
    if (!gtk_init_check(&programArgc, &programArgv)) return false;
    interfaceReady = true;
    auto rtl = localizedStrings.find("isRTL");
    if (rtl != localizedStrings.end() && rtl->second == "yes")
        gtk_widget_set_default_direction(GTK_TEXT_DIR_RTL);
    return true;
}

static void RunMessageDialog(const std::string& text) {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_CLOSE, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), localizedStrings["WreckpostTitle"].c_str());
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

void NotifyError(const std::string& message) {
    if (autoSubmit) return;
    std::string text = message;
    const std::string wrapper = localizedStrings["WreckpostErrorText"];
    // An empty or missing wrapper leaves the bare message; otherwise the message is formatted into
    // the wrapper text.
    if (!wrapper.empty()) text = FormatLocalized(wrapper, {message}, 2048);
    if (interfaceReady) {
        RunMessageDialog(text);
        return;
    }
    printf("Error: %s\n", text.c_str());
    fflush(stdout);
}

void ShowNoReportMessage() {
    RunMessageDialog(localizedStrings["WreckpostDefault"]);
}
