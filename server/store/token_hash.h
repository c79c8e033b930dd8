// Access tokens are kept only as this hash, so a copy of the database does
// not hand out access.
#pragma once

#include <string>

namespace wreckyard {

// Lower-case hex SHA-256 of the token's text.
std::string HashToken(const std::string& token);

}  // namespace wreckyard
