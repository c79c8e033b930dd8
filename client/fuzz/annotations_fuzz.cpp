// libFuzzer target: the annotation file and the crash event file as the
// client reads them. The input is the annotation file's text, a NUL byte,
// then the event file's text; the event is completed with the hash, the
// ping id and the annotations' StackTraces, and what is written must read
// back as the event it was made from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "core/annotations.h"

namespace {

const char kHash[] = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const char kPingId[] = "5e3ab6b0-0d4b-4b8e-9b7e-2f1d2c3a4b5c";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t split = input.find('\0');
    std::string annotationText = input.substr(0, split);
    std::string eventText = split == std::string::npos ? std::string() : input.substr(split + 1);

    Json::Value annotations;
    if (ParseAnnotations(annotationText, annotations)) {
        if (!annotations.isObject() && !annotations.isNull()) abort();
        // What the client asks of every annotation must never throw.
        for (const std::string& name : annotations.getMemberNames()) {
            if (name.find('\0') != std::string::npos) continue;  // asked for by C string only
            const Json::Value& value = annotations[name];
            std::string text = AnnotationText(annotations, name.c_str(), "-");
            if ((value.isObject() || value.isArray()) && !text.empty()) abort();
        }
        AnnotationText(annotations, "ProductName", "missing");
    } else if (!annotations.isNull()) {
        abort();  // a refused file leaves nothing behind
    }

    std::string completed;
    if (!CompleteCrashEvent(eventText, annotations, kHash, kPingId, completed)) return 0;
    std::istringstream in(completed);
    std::string header[3], json, rest;
    for (std::string& line : header) std::getline(in, line);
    std::getline(in, json);
    if (!in || std::getline(in, rest)) abort();  // exactly four lines
    std::istringstream original(eventText);
    for (const std::string& line : header) {
        std::string was;
        std::getline(original, was);
        if (was != line) abort();
    }
    Json::Value event;
    if (!ParseAnnotations(json, event) || !event.isObject()) abort();
    if (event["MinidumpSha256Hash"] != kHash || event["CrashPingUUID"] != kPingId) abort();
    // The writer turns bytes that are not UTF-8 into U+FFFD, so the copy is
    // compared with the annotations' value as written and read once.
    if (annotations.isObject() && annotations.isMember("StackTraces")) {
        Json::Value written;
        if (!ParseAnnotations("{\"v\":" + WriteCompactJson(annotations["StackTraces"]) + "}", written) ||
            event["StackTraces"] != written["v"])
            abort();
    }
    return 0;
}
