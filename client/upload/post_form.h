#pragma once
// The multipart form POST of a report through libcurl loaded at run time.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/string_table.h"

// Limits that keep a dead, stalling or hostile server from holding the
// client or its memory: the connection must be made within 30 s; a transfer
// slower than 1 KiB/s for 60 s is given up; once the whole body is sent the
// answer must be complete within 120 s; at most 1 MiB of answer is kept (a
// real answer is a few lines).
constexpr long kConnectTimeoutSeconds = 30;
constexpr long kLowSpeedLimitBytes = 1024;
constexpr long kLowSpeedTimeSeconds = 60;
constexpr long kAnswerTimeSeconds = 120;
constexpr size_t kMaxAnswerBytes = 1024 * 1024;

// libcurl write callback: appends size * count bytes to the std::string at
// target; returns 0 (aborting the transfer) for a null target or when the
// answer would grow beyond kMaxAnswerBytes.
size_t AppendResponseBody(char* data, size_t size, size_t count, void* target);

// True when url names an http or https resource, the only schemes a report
// is ever sent to.
bool IsHttpUrl(const std::string& url);

// Posts extraJson as the "extra" part and every file of files (in key order)
// to url. Outputs may be null. True when the transfer completed without
// error (HTTP status below 400) within the limits above; a url of any other
// scheme than http or https fails before libcurl is involved. noProxy is
// libcurl's list of hosts reached without the proxy; caCertDirectory a
// hashed certificate directory trusted beside caCertFile. Certificates are
// always verified.
bool PostReportForm(const std::string& url, const std::string& extraJson, const StringTable& files,
                    const std::string& proxy, const std::string& proxyUserPassword,
                    const std::string& caCertFile, std::string* responseBody,
                    int64_t* httpStatus, std::string* errorText,
                    const std::string& noProxy = std::string(),
                    const std::string& caCertDirectory = std::string());
