#pragma once
// GTK start-up and the error reporter used by the whole client.
#include <string>

extern bool interfaceReady;

// Unblocks signals, starts GTK; false when no display can be opened.
bool InitInterface();

// Shows the message (wrapped in "WreckpostErrorText") as a modal dialog, or
// prints "Error: ...\n" before GTK is up; silent in automatic submission.
void NotifyError(const std::string& message);

// The message shown when wreckpost is started without a report.
void ShowNoReportMessage();
