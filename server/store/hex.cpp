/*
 * Turns a byte buffer into lower-case hexadecimal text: two digits per byte, high nibble first.
 */
#include "hex.h"

namespace wreckyard {

std::string LowerHex(const unsigned char* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (size_t k = 0; k < length; ++k) {
    hex += kDigits[bytes[k] >> 4];
    hex += kDigits[bytes[k] & 15];
  }
  return hex;
}

}  // namespace wreckyard
