#pragma once
// Handlers and routines of the crash dialog.
#include <gtk/gtk.h>

#include <string>

#include "upload/send_worker.h"

gboolean OnWindowClose(GtkWidget* window, GdkEvent* event, gpointer data);
gboolean OnKeyPress(GtkWidget* window, GdkEventKey* event, gpointer data);
void OnQuitClicked(GtkButton* button, gpointer data);
void OnRestartClicked(GtkButton* button, gpointer data);
void OnSendToggled(GtkToggleButton* button, gpointer data);
void OnIncludeUrlToggled(GtkToggleButton* button, gpointer data);
void OnEmailMeToggled(GtkToggleButton* button, gpointer data);
void OnEmailChanged(GtkEditable* entry, gpointer data);
gboolean OnEmailFocus(GtkWidget* entry, GdkEventFocus* event, gpointer data);
gboolean OnCommentFocus(GtkWidget* view, GdkEventFocus* event, gpointer data);
void OnCommentChanged(GtkTextBuffer* buffer, gpointer data);
void OnCommentInsert(GtkTextBuffer* buffer, GtkTextIter* location, gchar* text, gint length,
                     gpointer data);

void RefreshSendControls();
void RefreshEmailControls();
void ApplyHint(GtkWidget* widget, bool focusIn, bool& hintShown, const std::string& hintText);
void BeginSending();
gboolean OnSendFinished(gpointer outcome);
// The send worker's completion callback while the dialog runs: posts
// OnSendFinished to the main loop with 1 for an upload that went through
// (even one the server discarded) and 0 for one that failed.
void PostSendFinished(SendOutcome outcome);
gboolean FinishDialog(gpointer data);

// Collects the dialog choices from the widgets and saves them.
void SaveSettings();

// Maximum comment size in bytes of UTF-8.
constexpr long kMaxCommentBytes = 10000;
// How long the outcome stays on screen.
constexpr unsigned kOutcomeDisplayMs = 5000;
