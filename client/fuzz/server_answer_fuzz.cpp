// libFuzzer target: the server's answer to a report, as the send worker
// reads it, and the submitted record made from an accepted one with the
// real English texts. A value that becomes a file name must be safe, and
// each record line is cut to its buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/string_table.h"
#include "upload/server_answer.h"

namespace {

StringTable english;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::ifstream in(WP_ENGLISH_STRINGS);
    ReadStrings(in, english, true);
    if (english["CrashID"].empty() || english["CrashDetailsURL"].empty()) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ServerAnswer answer = ParseServerAnswer(std::string(reinterpret_cast<const char*>(data), size));
    for (const std::string* name : {&answer.crashId, &answer.endOfLife})
        if (!name->empty() && !IsSafeFileNamePart(*name)) abort();
    if (!answer.crashId.empty() &&
        (answer.values.count("Discarded") || answer.values.at("CrashID") != answer.crashId))
        abort();
    if (answer.crashId.empty()) return 0;
    std::istringstream record(SubmittedRecordText(answer, english["CrashID"], english["CrashDetailsURL"]));
    std::string line;
    int lines = 0;
    while (std::getline(record, line)) {
        ++lines;
        if (line.size() > 1023) abort();
    }
    if (lines < 1) abort();
    return 0;
}
