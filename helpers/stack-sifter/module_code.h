// Reads the code of a dump's modules from their files on this machine, for
// call-site checks. A file is used only when its build id matches the one
// recorded in the dump.
#pragma once
#include "stack_walker.h"

CodeBytesReader MakeModuleFileReader(const Minidump& dump);
