// The server's side of naming frames: which directories the walking child
// may take module files from, what debuginfod is asked for after a walk
// that lacked them, and what each module's symbol state was, kept in the
// symbol store's index for the pages and for requeueing on upload.
#pragma once

#include "debuginfod_fetcher.h"
#include "limited_child.h"
#include "symbol_store.h"

#include <json/json.h>

#include <map>
#include <string>
#include <vector>

namespace wreckyard {

// Arguments the walking child gets after "walk DUMP".
std::vector<std::string> SymbolRootArguments(const SymbolStore* store, const DebuginfodFetcher* fetcher);

// Asks debuginfod for every module of a walk's result that has a build id
// but no symbols. True when something new arrived (walk again); failures
// land in *failed by build id.
bool FetchMissingSymbols(DebuginfodFetcher& fetcher, const Json::Value& processed,
                         std::map<std::string, std::string>* failed);

// Compressed debug sections are inflated by libdw every time a walk opens
// the file's DWARF (tens of milliseconds and megabytes for a C library):
// each debug file a walk used gets an inflated copy once, beside it in the
// store or the debuginfod cache, or under DATA/symbols/.unpacked for this
// machine's own, which later walks take instead. objcopy does the work, in
// a limited child.
void UnpackCompressedDebugFiles(const SymbolStore& store, const Json::Value& processed, const ChildLimits& limits);

// Marks the modules whose fetch failed, then records every module's state.
void RecordSymbolStates(SymbolStore* store, const std::string& crash_id,
                        const std::map<std::string, std::string>& failed, Json::Value* processed);

}  // namespace wreckyard
