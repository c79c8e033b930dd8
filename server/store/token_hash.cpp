/*
 * Hashes the token's bytes with OpenSSL's one-shot SHA256 and hands the 32-byte digest to LowerHex
 * for its text.
 */
#include "token_hash.h"

#include "hex.h"

#include <openssl/sha.h>

namespace wreckyard {

std::string HashToken(const std::string& token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  return LowerHex(digest, sizeof digest);
}

}  // namespace wreckyard
