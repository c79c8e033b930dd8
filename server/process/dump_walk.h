// One dump walked as the server shows it: every thread, named frames with
// file:line where the debug information knows it, and for each module
// whether symbols were found and, where not, why. Runs in the limited child.
#pragma once

#include <json/json.h>

#include <string>

namespace wreckyard {

// False with a reason when the file is no readable minidump.
bool WalkDumpFile(const std::string& path, Json::Value* processed, std::string* error);

}  // namespace wreckyard
