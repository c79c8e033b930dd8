#include "crash_id.h"

#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

namespace wreckyard {

namespace {

// The generator's bytes for many ids at once: one call per 64 ids. They
// stay as unpredictable; only this thread ever sees them.
class RandomBytes {
 public:
  void Take(unsigned char* out, size_t length) {
    if (used_ + length > sizeof pool_) {
      if (RAND_bytes(pool_, sizeof pool_) != 1) throw std::runtime_error("no random bytes for a crash id");
      used_ = 0;
    }
    memcpy(out, pool_ + used_, length);
    memset(pool_ + used_, 0, length);  // a byte handed out is not kept
    used_ += length;
  }

 private:
  unsigned char pool_[1024];
  size_t used_ = sizeof pool_;
};

}  // namespace

std::string NewCrashId() {
  thread_local RandomBytes random;
  unsigned char b[16];
  random.Take(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char kHex[] = "0123456789abcdef";
  std::string text = "bp-";
  text.reserve(39);
  for (int k = 0; k < 16; ++k) {
    if (k == 4 || k == 6 || k == 8 || k == 10) text += '-';
    text += kHex[b[k] >> 4];
    text += kHex[b[k] & 15];
  }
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
