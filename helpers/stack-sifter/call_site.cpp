#include "call_site.h"

bool EndsWithCall(const uint8_t* before) {
  const uint8_t* end = before + kCallSiteBytes;
  // call rel32
  if (end[-5] == 0xE8) return true;
  // call r/m64: FF /2, with or without prefixes, whose encoded length ends
  // exactly at the candidate.
  for (size_t length = 2; length <= kCallSiteBytes; ++length) {
    const uint8_t* op = end - length;
    if (op[0] != 0xFF) continue;
    uint8_t modrm = op[1];
    if (((modrm >> 3) & 7) != 2) continue;
    unsigned mod = modrm >> 6, rm = modrm & 7;
    size_t size = 2;
    if (mod != 3 && rm == 4) {
      ++size;  // SIB byte
      if (mod == 0 && (op[2] & 7) == 5) size += 4;
    }
    if (mod == 0 && rm == 5) size += 4;  // rip-relative
    if (mod == 1) size += 1;
    if (mod == 2) size += 4;
    if (size == length) return true;
  }
  return false;
}
