#pragma once
// The crash annotation file and the crash event file.
#include <json/json.h>

#include <string>

// Parses the annotation file. True when it was opened and holds valid JSON
// whose top-level value is an object or null (anything else could not be
// queried safely and is treated as unreadable).
bool ReadAnnotations(const std::string& path, Json::Value& annotations);
// The same for the file's text.
bool ParseAnnotations(const std::string& text, Json::Value& annotations);

// The member's value as text: jsoncpp's string conversion for strings,
// numbers, booleans and null; the default when the member is missing; the
// empty string for objects and arrays, which have no text form. Never throws.
std::string AnnotationText(const Json::Value& annotations, const char* name,
                           const std::string& defaultValue = std::string());

// Jsoncpp's string conversion of a value, empty for objects and arrays.
std::string ValueText(const Json::Value& value);

// Writes the hash, the ping identifier and a copy of "StackTraces" into the
// crash event file eventsPath/<local id>; every failure leaves it unchanged.
void UpdateCrashEvent(const Json::Value& annotations, const std::string& minidumpHash,
                      const std::string& crashPingId);
// The event file's text completed that way: its three header lines, then
// its JSON object with the members added. False when the text is no event
// (fewer header lines, or data that is not a JSON object).
bool CompleteCrashEvent(const std::string& text, const Json::Value& annotations,
                        const std::string& minidumpHash, const std::string& crashPingId,
                        std::string& contents);

// One-line JSON as every writer of this client produces it.
std::string WriteCompactJson(const Json::Value& value);
