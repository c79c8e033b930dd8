// The ids the server hands out.
#pragma once

#include <string>

namespace wreckyard {

// "bp-" and a random (version 4) UUID.
std::string NewCrashId();

// True for the ids NewCrashId makes (and so safe as a file name).
bool IsCrashId(const std::string& text);

}  // namespace wreckyard
