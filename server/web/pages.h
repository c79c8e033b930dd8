// The HTML pages, each a whole document rendered from its view.
#pragma once

#include "views.h"

#include <string>

namespace wreckyard::web {

std::string TopCrashersPage(const TopCrashersView& view);
std::string SignaturePage(const SignatureView& view);
std::string ReportPage(const ReportView& view);
std::string SearchPage(const SearchView& view);
// 400, 401, 404 and the like: what went wrong, in a sentence.
std::string ErrorPage(int status, const std::string& message);

// Where each page lives, for links between them.
std::string SignatureHref(const std::string& signature, const ViewFilter& view);
std::string ReportHref(const std::string& crash_id);

}  // namespace wreckyard::web
