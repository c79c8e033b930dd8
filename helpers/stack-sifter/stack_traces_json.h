// The "StackTraces" annotation: what the dump says about the crash, as JSON.
#pragma once
#include "inline_frames.h"
#include "minidump_reader.h"
#include "stack_walker.h"

#include <json/json.h>

#include <functional>
#include <string>

// What the modules' files on this machine add to a walk; each part may be
// empty.
struct ModuleHelp {
  CodeBytesReader code;  // confirms scanned return addresses (see WalkStack)
  CfiStepper cfi;        // unwinds by call-frame information
  // The function holding address: its (demangled) name and start.
  std::function<bool(uint64_t address, std::string& name, uint64_t& start)> symbol;
  // The separate debug file used for module index, or "".
  std::function<std::string(size_t index)> debugFile;
  // Why module index has no symbols to name its frames, or "" when it has.
  std::function<std::string(size_t index)> symbolProblem;
  // The source file and line of address, where the debug information says.
  std::function<bool(uint64_t address, std::string& file, int& line)> sourceLine;
  // The file module index was read from (its own path or one handed in), or "".
  std::function<std::string(size_t index)> moduleFile;
  // The functions inlined at address, innermost first.
  std::function<std::vector<InlinedCall>(uint64_t address)> inlined;
};

// With allThreads every thread is walked, otherwise only the crashing one.
Json::Value BuildStackTraces(const Minidump& dump, bool allThreads, const ModuleHelp& help = ModuleHelp{});
// A value carrying only an error status, for dumps that cannot be read.
Json::Value StackTracesError(const std::string& status);
