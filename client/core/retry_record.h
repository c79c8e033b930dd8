#pragma once
// How often a report left pending was tried, and when last: a small file
// beside it in the pending directory ("<local id>.retry"), so that later
// runs back off and give up. It goes when the report goes.
#include <string>

struct RetryRecord {
    int attempts = 0;
    long long lastAttempt = 0;  // seconds since the Unix epoch
};

// The record beside a minidump: its last extension replaced by ".retry";
// empty when the path has no ".".
std::string RetryRecordPath(const std::string& minidump);

// A missing, unreadable or garbled record reads as no attempt yet.
RetryRecord ReadRetryRecord(const std::string& path);

// Replaces the record atomically: a killed run leaves the old or the new one.
bool WriteRetryRecord(const std::string& path, const RetryRecord& record);

// Seconds since the Unix epoch; ORV_WRECKPOST_NOW replaces the clock when it
// holds a decimal number (tests of the back-off use it).
long long CurrentTime();
