/*
 * Pulls the token out of an Authorization header value and asks the report store whether it knows
 * that token. The store is queried with HashToken of the token, not the token itself.
 */
#include "auth.h"

#include "store/token_hash.h"

namespace wreckyard::web {

std::string BearerToken(const std::string& authorization) {
  static const std::string scheme = "bearer ";
  // The value must be longer than "bearer ", so "Bearer" alone, or "Bearer " with nothing after
  // it, yields "".
  if (authorization.size() <= scheme.size()) return "";
  // The scheme is matched case-insensitively against the lower-case constant, so "BEARER x" and
  // "Bearer x" both pass.
  for (size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(authorization[i])) != scheme[i]) return "";
  // Extra spaces after the scheme are skipped, and trailing spaces and tabs are trimmed. For
  // example, "Bearer  abc \t" yields "abc".
  size_t start = authorization.find_first_not_of(' ', scheme.size());
  if (start == std::string::npos) return "";
  size_t end = authorization.find_last_not_of(" \t");
  return authorization.substr(start, end + 1 - start);
}

bool Authorized(ReportStore& store, const std::string& authorization) {
  std::string token = BearerToken(authorization);
  return !token.empty() && store.TokenKnown(HashToken(token));
}

}  // namespace wreckyard::web
