// The symbol pages: what the store holds (/symbols) and the most wanted
// missing symbols (/symbols/missing), as HTML and as their JSON twins.
#pragma once

#include "symbol_store.h"

#include <json/json.h>

#include <string>
#include <vector>

namespace wreckyard::web {

std::string SymbolsPage(const std::vector<StoredSymbols>& files);
Json::Value SymbolsJson(const std::vector<StoredSymbols>& files);
std::string MissingSymbolsPage(const std::vector<WantedSymbols>& wanted);
Json::Value MissingSymbolsJson(const std::vector<WantedSymbols>& wanted);

}  // namespace wreckyard::web
