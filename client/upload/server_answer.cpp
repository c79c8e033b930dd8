/*
 * Turns the server's answer body into a ServerAnswer and builds the submitted record's text.
 * ParseServerAnswer reads every key=value line, then copies StopSendingReportsFor and CrashID only
 * when IsSafeFileNamePart accepts them. SubmittedRecordText fills the localized templates with the
 * values the parse kept.
 */
#include "upload/server_answer.h"

#include <sstream>

#include "core/localized.h"

namespace {

constexpr size_t kRecordLineBuffer = 1024;

}  // namespace

// Rejects the empty name, the two dot names, any slash and any embedded NUL, which would silently
// cut the name short once used as a C path.
bool IsSafeFileNamePart(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

ServerAnswer ParseServerAnswer(const std::string& body) {
    ServerAnswer answer;
    std::istringstream stream(body);
    ReadStrings(stream, answer.values, false);
    auto stopFor = answer.values.find("StopSendingReportsFor");
    if (stopFor != answer.values.end() && IsSafeFileNamePart(stopFor->second))
        answer.endOfLife = stopFor->second;
    auto crashId = answer.values.find("CrashID");
    // A Discarded key of any value, even an empty one, withholds the crash ID.
    if (answer.values.find("Discarded") == answer.values.end() && crashId != answer.values.end() &&
        IsSafeFileNamePart(crashId->second))
        answer.crashId = crashId->second;
    return answer;
}

std::string SubmittedRecordText(const ServerAnswer& answer, const std::string& crashIdText,
                                const std::string& detailsUrlText) {
    std::string text = FormatLocalized(crashIdText, {answer.crashId}, kRecordLineBuffer) + "\n";
    auto viewUrl = answer.values.find("ViewURL");
    if (viewUrl != answer.values.end())
        text += FormatLocalized(detailsUrlText, {viewUrl->second}, kRecordLineBuffer) + "\n";
    return text;
}
