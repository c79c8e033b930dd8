#pragma once
// The crash dialog: its process-wide state and its entry.
#include <glib.h>
#include <gtk/gtk.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "core/run_state.h"
#include "core/string_table.h"

// uploadFiles, reportAnnotations and submissionUrl live in the run state.
extern std::vector<std::string> restartArgv;
extern std::string savedUrl;
extern bool sendAttempted;
extern GThread* sendThread;
extern bool commentHintShown;
extern bool emailHintShown;

extern GtkWidget* dialogWindow;
extern GtkWidget* sendCheck;
extern GtkWidget* detailsButton;
extern GtkWidget* commentView;
extern GtkWidget* includeUrlCheck;  // null when the annotations had no "URL"
extern GtkWidget* emailMeCheck;
extern GtkWidget* emailEntry;
extern GtkWidget* throbberImage;
extern GtkWidget* progressLabel;
extern GtkWidget* quitButton;
extern GtkWidget* restartButton;    // null when restartArgv is empty

// Copies the inputs into the state above, then either submits at once
// (autoSubmit) or shows the dialog and runs the main loop. True when a send
// was made or attempted.
bool RunReportDialog(const StringTable& files, const Json::Value& annotations,
                     const std::string& url, const std::vector<std::string>& restartArgs);

// Copies the four inputs into the state above and takes savedUrl from the
// "URL" annotation.
void StoreDialogInputs(const StringTable& files, const Json::Value& annotations,
                       const std::string& url, const std::vector<std::string>& restartArgs);

// Builds the widget tree, connects the handlers and restores the settings,
// without showing the window or running the loop (the tests drive it).
void BuildReportDialog();

// Waits for a send worker that is still running (the window was closed or
// Escape pressed while sending), so its outcome is still recorded.
void WaitForSendWorker();

// Joins sendThread once and clears it; a no-op when there is none.
void JoinSendThread();

// True once the dialog's main loop has been told to end; callbacks that the
// worker posts after that do nothing.
extern bool dialogLoopEnded;

// Ends the dialog's main loop (once; harmless when no loop runs).
void EndDialogLoop();

// Destroys the window and puts the dialog state back to its start values
// (tests build many dialogs in one process).
void ResetDialogState();
