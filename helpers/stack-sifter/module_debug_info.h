// The dump's modules as files on this machine, through libdw: each one whose
// file has the build id the dump records is reported at its base address,
// for unwinding by call-frame information and for function names (from
// .symtab, a separate debug file under /usr/lib/debug/.build-id, else
// .dynsym). A missing, different or damaged file only leaves its frames to
// the fallbacks.
#pragma once
#include "minidump_reader.h"
#include "module_files.h"
#include "stack_traces_json.h"

ModuleHelp MakeModuleHelp(const Minidump& dump);
// The same, taking the files locate names where the dump's own path has no
// matching file (executable), and before the system's debug files (debuginfo).
ModuleHelp MakeModuleHelp(const Minidump& dump, const ModuleFileLocator& locate);
