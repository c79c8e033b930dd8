// The functions inlined at an address, from the DWARF scopes that hold it,
// so that a walk can show them as frames of their own, as debuggers do.
#pragma once
#include <elfutils/libdwfl.h>

#include <cstdint>
#include <string>
#include <vector>

struct InlinedCall {
  std::string function;  // the inlined function's name (demangled)
  std::string callFile;  // where its caller called it
  int callLine = 0;
};

// Innermost first; empty when address lies in no inlined code (or the
// module has no DWARF).
std::vector<InlinedCall> InlinedCallsAt(Dwfl_Module* module, uint64_t address);
