#pragma once
// What the server's answer to a report means: its key=value lines, and the
// values this client acts on once it has checked them.
#include <string>

#include "core/string_table.h"

struct ServerAnswer {
    StringTable values;       // every key=value line, the last of a key winning
    std::string endOfLife;    // StopSendingReportsFor, when usable in a file name
    std::string crashId;      // CrashID of an accepted report, usable as a file name;
                              // empty when the report was discarded or has none
};

// The server's values become file names; one that could name another
// directory (or nothing) must not be used.
bool IsSafeFileNamePart(const std::string& name);

ServerAnswer ParseServerAnswer(const std::string& body);

// The submitted record's text for an accepted answer: the localized
// "CrashID" line and, when the answer has a ViewURL, the "CrashDetailsURL"
// line, each cut as a printf into a 1024-byte buffer would cut it.
std::string SubmittedRecordText(const ServerAnswer& answer, const std::string& crashIdText,
                                const std::string& detailsUrlText);
