#pragma once
// "wreckpost --submit-pending DIR": sends the reports that earlier runs left
// in DIR/pending, when the user agreed to sending. Needs no display and
// shows nothing.
#include <string>

// Expects localizedStrings read and autoSubmit set. Every failure is silent:
// the report it concerns stays pending for a later run.
void SubmitPendingReports(const std::string& dataDirectory);
