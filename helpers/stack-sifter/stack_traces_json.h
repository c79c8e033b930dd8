// The "StackTraces" annotation: what the dump says about the crash, as JSON.
#pragma once
#include "minidump_reader.h"

#include <json/json.h>

// With allThreads every thread is walked, otherwise only the crashing one.
Json::Value BuildStackTraces(const Minidump& dump, bool allThreads);
// A value carrying only an error status, for dumps that cannot be read.
Json::Value StackTracesError(const std::string& status);
