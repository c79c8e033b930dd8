#pragma once
// The multipart form POST of a report through libcurl loaded at run time.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/string_table.h"

// Connection and stall limits so that a dead server cannot hang the client.
constexpr long kConnectTimeoutSeconds = 30;
constexpr long kLowSpeedLimitBytes = 1;
constexpr long kLowSpeedTimeSeconds = 60;

// libcurl write callback: appends size * count bytes to the std::string at
// target; returns 0 (aborting the transfer) for a null target.
size_t AppendResponseBody(char* data, size_t size, size_t count, void* target);

// Posts extraJson as the "extra" part and every file of files (in key order)
// to url. Outputs may be null. True when the transfer completed without
// error (HTTP status below 400).
bool PostReportForm(const std::string& url, const std::string& extraJson, const StringTable& files,
                    const std::string& proxy, const std::string& proxyUserPassword,
                    const std::string& caCertFile, std::string* responseBody,
                    int64_t* httpStatus, std::string* errorText);
