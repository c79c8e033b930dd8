/*
 * Builds the walker's directory arguments, asks debuginfod for modules a walk left without
 * symbols, folds fetch failures into each module's symbol_state and records them in the store, and
 * makes decompressed copies of debug files that have compressed sections, using objcopy in a
 * limited child. ProcessReport calls SymbolRootArguments before walking, FetchMissingSymbols
 * between walks, then RecordSymbolStates and UnpackCompressedDebugFiles.
 */
#include "symbol_resolution.h"

#include "elf_identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace wreckyard {

namespace {

bool HasCompressedDebugSections(const std::string& path) {
  // SHT_NOBITS sections hold no data in the file; SHF_COMPRESSED .debug_ sections and .zdebug_
  // sections both count as compressed.
  return AnySection(path, [](const char* name, const GElf_Shdr& header) {
    return header.sh_type != SHT_NOBITS && ((strncmp(name, ".debug_", 7) == 0 && (header.sh_flags & SHF_COMPRESSED)) ||
                                            strncmp(name, ".zdebug_", 8) == 0);
  });
}

bool Exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

std::vector<std::string> UnpackedArguments(const SymbolStore* store) {
  if (!store) return {};
  return {"--unpacked", store->root() + "/.unpacked"};
}

}  // namespace

void UnpackCompressedDebugFiles(const SymbolStore& store, const Json::Value& processed, const ChildLimits& limits) {
  std::string own = store.root() + "/.unpacked";
  for (const Json::Value& module : processed["modules"]) {
    std::string id = module["code_id"].asString(), debug = module["debug_file"].asString();
    // Skips modules without a build id or debug file, and debug files that are already a
    // ".unpacked" copy (9 characters).
    if (id.empty() || debug.empty() || (debug.size() > 9 && debug.compare(debug.size() - 9, 9, ".unpacked") == 0))
      continue;
    // Beside a file kept by build id; this machine's own under .unpacked.
    bool by_id = debug.size() > id.size() + 10 && debug.compare(debug.size() - id.size() - 10, id.size() + 10,
                                                                id + "/debuginfo") == 0;
    std::string target = by_id ? debug + ".unpacked" : own + "/" + id + "/debuginfo";
    // The existence check comes first, so a module already unpacked costs no ELF scan.
    if (Exists(target) || !HasCompressedDebugSections(debug)) continue;
    // Both directory levels are made with EEXIST allowed; any other failure skips the module.
    if (!by_id && ((mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) ||
                   (mkdir((own + "/" + id).c_str(), 0700) != 0 && errno != EEXIST)))
      continue;
    // objcopy writes to ".part" and is renamed into place, so a walk never opens a half-written
    // copy; on failure the partial file is removed.
    std::string temporary = target + ".part";
    ChildResult done = RunLimited({"/usr/bin/objcopy", "--decompress-debug-sections", debug, temporary}, limits);
    if (!done.ok || rename(temporary.c_str(), target.c_str()) != 0) unlink(temporary.c_str());
  }
}

std::vector<std::string> SymbolRootArguments(const SymbolStore* store, const DebuginfodFetcher* fetcher) {
  std::vector<std::string> args = UnpackedArguments(store);
  if (store) args.insert(args.end(), {"--symbols", store->root()});
  if (fetcher && fetcher->enabled()) args.insert(args.end(), {"--fetched", fetcher->cache_dir()});
  return args;
}

bool FetchMissingSymbols(DebuginfodFetcher& fetcher, const Json::Value& processed,
                         std::map<std::string, std::string>* failed) {
  // A disabled fetcher returns false, so ProcessReport does not walk twice.
  if (!fetcher.enabled()) return false;
  bool fetched = false;
  for (const Json::Value& module : processed["modules"]) {
    std::string id = module["code_id"].asString();
    // Only modules still not found are asked for, and a build id already in failed is not asked
    // for again.
    if (id.empty() || module["symbol_state"].asString() != kNotFound || failed->count(id)) continue;
    // Without a matching file at the dump's path the executable is needed
    // too, for its call-frame information.
    bool no_file = module["symbols_missing_reason"].asString().find("no file with that build id") != std::string::npos;
    std::string reason;
    if (fetcher.Fetch(id, no_file, &reason)) fetched = true;
    else (*failed)[id] = reason;
  }
  return fetched;
}

void RecordSymbolStates(SymbolStore* store, const std::string& crash_id,
                        const std::map<std::string, std::string>& failed, Json::Value* processed) {
  std::vector<ModuleUse> uses;
  for (Json::Value& module : (*processed)["modules"]) {
    std::string id = module["code_id"].asString();
    auto failure = failed.find(id);
    // Only modules still not found after the last walk are marked, and symbols_missing_reason is
    // given the same text.
    if (failure != failed.end() && failure->second != kNotFound && module["symbol_state"].asString() == kNotFound) {
      module["symbol_state"] = "fetch failed: " + failure->second;
      module["symbols_missing_reason"] = module["symbol_state"];
    }
    uses.push_back({id, module["filename"].asString(), module["symbol_state"].asString()});
  }
  // Uses are gathered even without a store; they are recorded only when one is given.
  if (store) store->RecordUses(crash_id, uses);
}

}  // namespace wreckyard
