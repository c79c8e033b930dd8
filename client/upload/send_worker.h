#pragma once
// The worker thread that submits the report and records the outcome.
#include <glib.h>

#include <string>

enum SubmissionResult { Succeeded = 0, Failed = 1 };

// Always empty: the upload uses libcurl's default trust store.
extern std::string caCertPath;

// Thread body: posts the report, writes the outcome files and log lines and,
// unless autoSubmit, posts OnSendFinished to the main loop. Returns null.
gpointer ReportSendWorker(gpointer unused);

// Writes eventsPath/<local id>-submission; nothing when eventsPath is empty.
void RecordSubmissionEvent(SubmissionResult result, const std::string& remoteCrashId);

// Keeps the ten newest minidumps (and their annotation files) of the pending
// directory. False when dumpPath names no usable directory (no event then).
bool PrunePendingDumps();
