#pragma once
// The crash ping document.
#include <json/json.h>

#include <string>

struct PingInputs {
    std::string clientId;
    std::string sessionId;
    std::string buildId;
    std::string channel;
    std::string productName;
    std::string version;
    std::string pingId;
    std::string minidumpHash;
    std::string localCrashId;
};

// The serialised one-line document for the annotations (read only).
std::string ComposePingDocument(const Json::Value& annotations, const PingInputs& inputs);

// The current UTC time formatted with strftime (64-byte buffer).
std::string FormatUtcNow(const char* pattern);
