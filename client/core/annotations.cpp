/*
 * Reads the client's JSON files with jsoncpp and completes the crash event file. ReadAnnotations
 * caps the file size, and ParseAnnotations accepts only an object or null at the top, so later
 * member lookups cannot throw; AnnotationText and ValueText turn members into text under the same
 * guard. UpdateCrashEvent reads eventsPath/<local id>, and CompleteCrashEvent keeps its three
 * header lines and adds the hash, ping identifier and StackTraces to its JSON body in
 * WriteCompactJson's one-line form. The file is replaced only when that succeeds.
 */
#include "core/annotations.h"

#include <exception>
#include <sstream>

#include "core/report_files.h"
#include "core/run_state.h"

// Annotation and event files are a few kilobytes; a larger one is not read.
constexpr size_t kMaxJsonFileBytes = 64 * 1024 * 1024;

static bool ParseJson(std::istream& stream, Json::Value& value) {
    Json::CharReaderBuilder builder;
    try {
        // Reader messages are dropped by passing no error string; a failed parse only yields
        // false.
        return Json::parseFromStream(builder, stream, &value, nullptr);
    } catch (const std::exception&) {
        // Nesting beyond the reader's stack limit throws instead of failing.
        return false;
    }
}

bool ReadAnnotations(const std::string& path, Json::Value& annotations) {
    // Cleared first so a failure never leaves the caller a value from an earlier read.
    annotations = Json::Value();
    std::string text;
    if (!ReadRegularFile(path, kMaxJsonFileBytes, text)) return false;
    return ParseAnnotations(text, annotations);
}

bool ParseAnnotations(const std::string& text, Json::Value& annotations) {
    annotations = Json::Value();
    std::istringstream in(text);
    Json::Value parsed;
    if (!ParseJson(in, parsed)) return false;
    // Member queries throw on arrays, numbers and strings.
    if (!parsed.isObject() && !parsed.isNull()) return false;
    annotations = parsed;
    return true;
}

std::string ValueText(const Json::Value& value) {
    // asString throws on objects and arrays; for the rest, null gives "", true gives "true" and 3
    // gives "3".
    if (value.isObject() || value.isArray()) return std::string();
    return value.asString();
}

std::string AnnotationText(const Json::Value& annotations, const char* name,
                           const std::string& defaultValue) {
    // isMember is asked only of an object, since jsoncpp throws when it is asked of an array or a
    // scalar.
    if (!annotations.isObject() || !annotations.isMember(name)) return defaultValue;
    return ValueText(annotations[name]);
}

std::string WriteCompactJson(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

void UpdateCrashEvent(const Json::Value& annotations, const std::string& minidumpHash,
                      const std::string& crashPingId) {
    std::string localId = GetLocalId();
    if (eventsPath.empty() || localId.empty()) return;
    std::string path = eventsPath + "/" + localId;

    std::string text, contents;
    if (!ReadRegularFile(path, kMaxJsonFileBytes, text)) return;
    if (CompleteCrashEvent(text, annotations, minidumpHash, crashPingId, contents))
        WriteFileAtomically(path, contents);
}

bool CompleteCrashEvent(const std::string& text, const Json::Value& annotations,
                        const std::string& minidumpHash, const std::string& crashPingId,
                        std::string& contents) {
    std::istringstream in(text);
    std::string header[3];
    for (std::string& line : header) {
        std::getline(in, line);
        // The text "a\nb\nc" fails here, as reading the third line reaches the end and leaves no
        // JSON body.
        if (in.eof() || in.fail()) return false;
    }
    Json::Value eventData;
    if (!ParseJson(in, eventData)) return false;
    // The event data must be an object to take members.
    if (!eventData.isObject() && !eventData.isNull()) return false;

    if (!minidumpHash.empty()) eventData["MinidumpSha256Hash"] = minidumpHash;
    if (!crashPingId.empty()) eventData["CrashPingUUID"] = crashPingId;
    if (annotations.isObject() && annotations.isMember("StackTraces"))
        eventData["StackTraces"] = annotations["StackTraces"];

    contents = header[0] + "\n" + header[1] + "\n" + header[2] + "\n" + WriteCompactJson(eventData) + "\n";
    return true;
}
