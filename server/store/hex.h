// Bytes as lower-case hex text: digests and random tokens.
#pragma once

#include <cstddef>
#include <string>

namespace wreckyard {

std::string LowerHex(const unsigned char* bytes, size_t length);

}  // namespace wreckyard
