#pragma once
// The worker thread that submits the report and records the outcome.
#include <glib.h>

#include <string>

enum SubmissionResult { Succeeded = 0, Failed = 1 };

// What became of one send.
enum SendOutcome {
    UploadFailed,  // the upload failed (no connection, error status); the report stays
    NotAccepted,   // uploaded, but discarded or without a usable crash ID
    Accepted,      // recorded as submitted; the report files are deleted
};

// Called once at the end of ReportSendWorker, on the worker's thread, after
// every outcome file is written; null calls nothing. Whoever starts the
// worker sets it (the dialog posts its result to the main loop from it).
extern void (*sendFinished)(SendOutcome outcome);

// Why the last upload failed (libcurl's text), empty after one that went
// through; written by the worker before sendFinished is called.
extern std::string sendFailureText;

// Thread body: posts the report, writes the outcome files and log lines and
// calls sendFinished. Returns null. Also called directly, without a thread.
gpointer ReportSendWorker(gpointer unused);

// Writes eventsPath/<local id>-submission; nothing when eventsPath is empty.
void RecordSubmissionEvent(SubmissionResult result, const std::string& remoteCrashId);

// Keeps the ten newest minidumps (with their annotation files and retry
// records) of the pending directory. False when dumpPath names no usable
// directory (no event then).
bool PrunePendingDumps();
