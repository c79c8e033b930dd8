/*
 * Reads and writes the per-report retry record as Attempts= and LastAttempt= lines, using the
 * shared key=value reader and the atomic file writer, and supplies the clock that the back-off
 * compares against. A record is kept only when both numbers parse and the attempt count is between
 * 0 and 1000000. Anything else reads as a zero record.
 */
#include "core/retry_record.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "core/report_files.h"
#include "core/string_table.h"

namespace {

// The whole text as a decimal number; false for anything else.
bool ParseNumber(const std::string& text, long long& number) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long long value = strtoll(text.c_str(), &end, 10);
    // strtoll stops at the first character that is not a digit, so checking *end rejects trailing
    // text such as "12x". errno catches values beyond the long long range.
    if (errno != 0 || *end != '\0') return false;
    number = value;
    return true;
}

}  // namespace

std::string RetryRecordPath(const std::string& minidump) {
    // The last dot is searched in the whole path, so "/a.b/c" gives "/a.retry".
    size_t dot = minidump.rfind('.');
    if (dot == std::string::npos) return std::string();
    return minidump.substr(0, dot) + ".retry";
}

RetryRecord ReadRetryRecord(const std::string& path) {
    RetryRecord record;
    std::ifstream in(path);
    if (!in.is_open()) return record;
    StringTable table;
    ReadStrings(in, table, false);
    long long attempts = 0, last = 0;
    // Values are read raw, without unescaping. The upper bound keeps the narrowing to int below in
    // range.
    if (!ParseNumber(table["Attempts"], attempts) || !ParseNumber(table["LastAttempt"], last) ||
        attempts < 0 || attempts > 1000000)
        return record;
    record.attempts = static_cast<int>(attempts);
    record.lastAttempt = last;
    return record;
}

bool WriteRetryRecord(const std::string& path, const RetryRecord& record) {
    return WriteFileAtomically(path, "Attempts=" + std::to_string(record.attempts) +
                                         "\nLastAttempt=" + std::to_string(record.lastAttempt) + "\n");
}

long long CurrentTime() {
    long long now = 0;
    // A set ORV_WRECKPOST_NOW that is not a decimal number falls back to the real clock.
    if (ParseNumber(GetEnv("ORV_WRECKPOST_NOW"), now)) return now;
    return static_cast<long long>(time(nullptr));
}
