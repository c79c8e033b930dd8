// Who may see what users gave away: a request is trusted with e-mail
// addresses, raw dumps and deletion only when it carries a known token as
// "Authorization: Bearer TOKEN".
#pragma once

#include "store/report_store.h"

#include <string>

namespace wreckyard::web {

// The token of an "Authorization: Bearer TOKEN" header value, or "".
std::string BearerToken(const std::string& authorization);

// True when the header value names a token the store knows.
bool Authorized(ReportStore& store, const std::string& authorization);

}  // namespace wreckyard::web
