#include "symbol_resolution.h"

namespace wreckyard {

std::vector<std::string> SymbolRootArguments(const SymbolStore* store, const DebuginfodFetcher* fetcher) {
  std::vector<std::string> args;
  if (store) args.insert(args.end(), {"--symbols", store->root()});
  if (fetcher && fetcher->enabled()) args.insert(args.end(), {"--fetched", fetcher->cache_dir()});
  return args;
}

bool FetchMissingSymbols(DebuginfodFetcher& fetcher, const Json::Value& processed,
                         std::map<std::string, std::string>* failed) {
  if (!fetcher.enabled()) return false;
  bool fetched = false;
  for (const Json::Value& module : processed["modules"]) {
    std::string id = module["code_id"].asString();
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
    if (failure != failed.end() && failure->second != kNotFound && module["symbol_state"].asString() == kNotFound) {
      module["symbol_state"] = "fetch failed: " + failure->second;
      module["symbols_missing_reason"] = module["symbol_state"];
    }
    uses.push_back({id, module["filename"].asString(), module["symbol_state"].asString()});
  }
  if (store) store->RecordUses(crash_id, uses);
}

}  // namespace wreckyard
