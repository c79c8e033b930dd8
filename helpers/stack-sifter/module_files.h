// The narrow way a caller hands the walk module files it found itself (the
// crash server, by build id) instead of the path the dump records. The
// client never uses it: it names frames from this machine's files only.
#pragma once
#include "minidump_reader.h"

#include <functional>
#include <string>

struct ModuleFiles {
  std::string executable;  // the module with its code and call-frame information, or ""
  std::string debuginfo;   // a separate debug file (symbols, DWARF), or ""
};

// Called once per module; whatever it names is still checked against the
// build id the dump records before it is used.
using ModuleFileLocator = std::function<ModuleFiles(const DumpModule& module)>;
