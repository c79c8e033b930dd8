// One dump walked as the server shows it: every thread, named frames with
// file:line where the debug information knows it (inlined calls as frames
// of their own), and for each module its symbol state and, where symbols
// are missing, why. Runs in the limited child.
#pragma once

#include "module_files.h"
#include "stack_traces_json.h"

#include <json/json.h>

#include <string>
#include <vector>

namespace wreckyard {

// Directories laid out as <build id>/debuginfo and <build id>/executable
// (the symbol store, the debuginfod cache), and the state a module found
// there is in.
struct SymbolRoot {
  std::string dir, state;
};

// Module files by build id under roots, checked against the build id.
ModuleFileLocator LocateInRoots(const std::vector<SymbolRoot>& roots);

// Appends to out the frames one walked frame stands for: the functions
// inlined at its address (innermost first, marked "inlined"), then the
// frame itself, each with its file:line where known.
void NameFrame(const ModuleHelp& help, const Json::Value& frame, Json::Value& out);

// False with a reason when the file is no readable minidump.
bool WalkDumpFile(const std::string& path, const std::vector<SymbolRoot>& roots, Json::Value* processed,
                  std::string* error);

}  // namespace wreckyard
