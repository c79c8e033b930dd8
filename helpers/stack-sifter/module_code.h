// Reads the code of a dump's modules from their files on this machine, for
// call-site checks. A file is used only when its build id matches the one
// recorded in the dump.
#pragma once
#include "stack_walker.h"

CodeBytesReader MakeModuleFileReader(const Minidump& dump);
// An open descriptor of module's file when its GNU build id is the one the
// dump records, else -1 and, with problem, why not (in words).
int OpenMatchingModuleFile(const DumpModule& module, std::string* problem = nullptr);
// The same check for a file at path (one found by build id elsewhere).
int OpenMatchingFileAt(const std::string& path, const std::string& codeId, std::string* problem = nullptr);
