#include "dump_walk.h"

#include "dump_source.h"
#include "minidump_reader.h"
#include "module_debug_info.h"
#include "stack_traces_json.h"

#include <cstdlib>

namespace wreckyard {

namespace {

uint64_t Hex(const Json::Value& text) { return text.isString() ? strtoull(text.asCString(), nullptr, 16) : 0; }

}  // namespace

bool WalkDumpFile(const std::string& path, Json::Value* processed, std::string* error) {
  DumpSource source;
  std::string status;
  if (!OpenDumpFile(path, source, status)) {
    *error = "cannot read the dump: " + status;
    return false;
  }
  Minidump dump;
  ParseMinidump(source, dump);
  if (dump.status == "ERROR_NOT_MINIDUMP") {
    *error = "not a minidump";
    return false;
  }
  // The same walk, module help and names as stack-sifter on the client.
  ModuleHelp help = MakeModuleHelp(dump);
  Json::Value out = BuildStackTraces(dump, true, help);

  for (Json::Value& thread : out["threads"]) {
    for (Json::Value& frame : thread["frames"]) {
      // The context frame stands where it faulted; the others at return
      // addresses, whose call sits one byte before.
      uint64_t ip = Hex(frame["ip"]);
      uint64_t lookup = frame["found_by"].asString() == "context" ? ip : ip - 1;
      std::string file;
      int line = 0;
      if (help.sourceLine && help.sourceLine(lookup, file, line)) {
        frame["file"] = file;
        frame["line"] = line;
      }
    }
  }
  Json::Value::ArrayIndex index = 0;
  for (Json::Value& module : out["modules"]) {
    std::string problem = help.symbolProblem ? help.symbolProblem(index) : "no symbol lookup";
    module["symbols"] = problem.empty();
    if (!problem.empty()) module["symbols_missing_reason"] = problem;
    ++index;
  }
  *processed = out;
  return true;
}

}  // namespace wreckyard
