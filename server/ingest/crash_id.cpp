#include "crash_id.h"

#include <openssl/rand.h>

#include <cstdio>
#include <stdexcept>

namespace wreckyard {

std::string NewCrashId() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes for a crash id");
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char text[40];
  snprintf(text, sizeof text, "bp-%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
           b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

bool IsCrashId(const std::string& text) {
  if (text.size() != 39 || text.compare(0, 3, "bp-") != 0) return false;
  for (size_t k = 3; k < text.size(); ++k) {
    char c = text[k];
    bool dash = k == 11 || k == 16 || k == 21 || k == 26;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace wreckyard
