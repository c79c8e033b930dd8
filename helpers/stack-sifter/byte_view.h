// Bounds-checked little-endian reads over an untrusted byte buffer. Every
// read says whether it fit, so hostile offsets and sizes never reach memory
// outside the buffer.
#pragma once
#include <cstddef>
#include <cstdint>

struct ByteView {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// True when [offset, offset + length) lies inside the view (no overflow).
inline bool Fits(const ByteView& view, uint64_t offset, uint64_t length) {
  return offset <= view.size && length <= view.size - offset;
}

inline bool ReadLe(const ByteView& view, uint64_t offset, unsigned bytes, uint64_t& out) {
  if (!Fits(view, offset, bytes)) return false;
  out = 0;
  for (unsigned i = 0; i < bytes; ++i) out |= static_cast<uint64_t>(view.data[offset + i]) << (8 * i);
  return true;
}

inline bool ReadU16(const ByteView& view, uint64_t offset, uint16_t& out) {
  uint64_t v;
  if (!ReadLe(view, offset, 2, v)) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

inline bool ReadU32(const ByteView& view, uint64_t offset, uint32_t& out) {
  uint64_t v;
  if (!ReadLe(view, offset, 4, v)) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

inline bool ReadU64(const ByteView& view, uint64_t offset, uint64_t& out) { return ReadLe(view, offset, 8, out); }

// The sub-range [offset, offset + length), or an empty view when it does
// not fit.
inline ByteView Slice(const ByteView& view, uint64_t offset, uint64_t length) {
  if (!Fits(view, offset, length)) return ByteView{};
  return ByteView{view.data + offset, static_cast<size_t>(length)};
}
