#include "dump_walk.h"

#include "dump_source.h"
#include "elf_identity.h"
#include "minidump_reader.h"
#include "module_code.h"
#include "module_debug_info.h"
#include "stack_traces_json.h"
#include "symbol_store.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace wreckyard {

namespace {

uint64_t Hex(const Json::Value& text) { return text.isString() ? strtoull(text.asCString(), nullptr, 16) : 0; }

bool IsHexId(const std::string& text) {
  if (text.size() < 2 || text.size() > 128) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A file under root for the module, checked against its build id (a
// debuginfod cache also holds empty files for look-ups that failed). A
// copy with its debug sections inflated ("KIND.unpacked") comes first.
std::string Matching(const SymbolRoot& root, const DumpModule& module, const char* kind) {
  for (const char* suffix : {".unpacked", ""}) {
    std::string path = root.dir + "/" + module.codeId + "/" + kind + suffix;
    int fd = OpenMatchingFileAt(path, module.codeId);
    if (fd < 0) continue;
    close(fd);
    return path;
  }
  return "";
}

bool Under(const std::string& path, const std::string& dir) {
  return !dir.empty() && path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// Whether the file names more than its exported functions: a full symbol
// table or DWARF (only section headers are read).
bool HasFullSymbols(const std::string& path) {
  return AnySection(path, [](const char* name, const GElf_Shdr& header) {
    return header.sh_type != SHT_NOBITS && (strcmp(name, ".symtab") == 0 || strcmp(name, ".debug_info") == 0);
  });
}

void AddSourceLine(const ModuleHelp& help, uint64_t address, Json::Value& frame) {
  std::string file;
  int line = 0;
  if (help.sourceLine && help.sourceLine(address, file, line)) {
    frame["file"] = file;
    frame["line"] = line;
  }
}

}  // namespace

// Each inlined function at the line it was at, the frame itself at the
// line where the outermost of them was called.
void NameFrame(const ModuleHelp& help, const Json::Value& frame, Json::Value& out) {
  // The context frame stands where it faulted; the others at return
  // addresses, whose call sits one byte before.
  uint64_t ip = Hex(frame["ip"]);
  uint64_t lookup = frame["found_by"].asString() == "context" ? ip : ip - 1;
  std::vector<InlinedCall> calls = help.inlined ? help.inlined(lookup) : std::vector<InlinedCall>{};
  Json::Value physical = frame;
  AddSourceLine(help, lookup, physical);
  for (size_t k = 0; k < calls.size(); ++k) {
    Json::Value inlined = frame;
    inlined["function"] = calls[k].function;
    inlined.removeMember("function_offset");
    inlined["inlined"] = true;
    if (k == 0) {
      AddSourceLine(help, lookup, inlined);
    } else if (!calls[k - 1].callFile.empty()) {
      inlined["file"] = calls[k - 1].callFile;
      inlined["line"] = calls[k - 1].callLine;
    }
    out.append(inlined);
  }
  if (!calls.empty() && !calls.back().callFile.empty()) {
    physical["file"] = calls.back().callFile;
    physical["line"] = calls.back().callLine;
  }
  out.append(physical);
}

ModuleFileLocator LocateInRoots(const std::vector<SymbolRoot>& roots) {
  return [roots](const DumpModule& module) {
    ModuleFiles files;
    if (!IsHexId(module.codeId)) return files;
    for (const SymbolRoot& root : roots) {
      if (files.executable.empty()) files.executable = Matching(root, module, "executable");
      if (files.debuginfo.empty()) files.debuginfo = Matching(root, module, "debuginfo");
    }
    return files;
  };
}

bool WalkDumpFile(const std::string& path, const std::vector<SymbolRoot>& roots, Json::Value* processed,
                  std::string* error) {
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
  // The client's walk, module help and names, with the files found by
  // build id where the dump's paths have none.
  ModuleHelp help = MakeModuleHelp(dump, LocateInRoots(roots));
  Json::Value out = BuildStackTraces(dump, true, help);

  for (Json::Value& thread : out["threads"]) {
    Json::Value frames(Json::arrayValue);
    for (const Json::Value& frame : thread["frames"]) NameFrame(help, frame, frames);
    thread["frames"] = frames;
  }
  Json::Value::ArrayIndex index = 0;
  for (Json::Value& module : out["modules"]) {
    std::string problem = help.symbolProblem ? help.symbolProblem(index) : "no symbol lookup";
    std::string file = help.moduleFile ? help.moduleFile(index) : "";
    std::string debug = module["debug_file"].asString();
    std::string state = kNotFound;
    for (auto root = roots.rbegin(); root != roots.rend(); ++root)
      if (Under(file, root->dir) || Under(debug, root->dir)) state = root->state;
    if (state == kNotFound && problem.empty() && (!debug.empty() || HasFullSymbols(file))) state = kFoundLocally;
    if (module["code_id"].asString().empty()) state = kNoBuildId;
    if (!file.empty() && file != module["filename"].asString()) module["module_file"] = file;
    bool found = state != kNotFound && state != kNoBuildId;
    module["symbols"] = found;
    module["symbol_state"] = state;
    if (!found) module["symbols_missing_reason"] = problem.empty() ? "only its exported symbols" : problem;
    ++index;
  }
  *processed = out;
  return true;
}

}  // namespace wreckyard
