// The JSON twins of the pages: the same views, as data.
#pragma once

#include "views.h"

#include <json/json.h>

namespace wreckyard::web {

Json::Value TopCrashersJson(const TopCrashersView& view);
Json::Value SignatureJson(const SignatureView& view);
Json::Value ReportJson(const ReportView& view);
Json::Value SearchJson(const SearchView& view);
Json::Value ErrorJson(int status, const std::string& message);

// Compact text of a document, every non-ASCII character escaped.
std::string JsonText(const Json::Value& value);

}  // namespace wreckyard::web
