// The "StackTraces" annotation: what the dump says about the crash, as JSON.
#pragma once
#include "minidump_reader.h"
#include "stack_walker.h"

#include <json/json.h>

// With allThreads every thread is walked, otherwise only the crashing one.
// code, when given, confirms scanned return addresses (see WalkStack).
Json::Value BuildStackTraces(const Minidump& dump, bool allThreads, const CodeBytesReader& code = nullptr);
// A value carrying only an error status, for dumps that cannot be read.
Json::Value StackTracesError(const std::string& status);
