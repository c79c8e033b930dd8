// Bit reader over a frame's compacted payload. The stream is the payload from
// byte 8 up to its end e, followed by zero bits for ever: the caller keeps
// BIT_READER_TAIL zero bytes after e, which makes this equal to a 32-bit
// window that reads zeros past its limit, while loading 8 bytes at a time.
#pragma once
#include <stdint.h>
#include <string.h>

const int BIT_READER_TAIL = 32;

struct bit_reader {
    uint64_t buf;           // next bits, most significant first
    int nbits;              // valid bits in buf
    const uint8_t* ptr;     // next byte not yet in buf
    const uint8_t* fast_end;// last ptr from which 8 bytes may be loaded
    const uint8_t* base;    // stream byte 0
    uint32_t virtual_bytes; // zero bytes supplied past the tail
};

inline uint64_t load_be64(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

// stream: payload byte 8; end: payload byte e, followed by the zeroed tail.
inline void bit_reader_init(bit_reader& r, const uint8_t* stream, const uint8_t* end) {
    r.buf = 0;
    r.nbits = 0;
    r.ptr = stream;
    r.base = stream;
    r.fast_end = end + BIT_READER_TAIL - 8;
    r.virtual_bytes = 0;
}

// Guarantees at least 32 valid bits.
inline void bit_reader_fill(bit_reader& r) {
    if (r.nbits >= 32) return;
    if (__builtin_expect(r.ptr <= r.fast_end, 1)) {
        r.buf |= load_be64(r.ptr) >> r.nbits;
        r.ptr += (63 - r.nbits) >> 3;
    } else {
        // Past the tail every byte is zero and buf already holds zeros below.
        r.virtual_bytes += (uint32_t)((63 - r.nbits) >> 3);
    }
    r.nbits |= 56;
}

// Refill (to at least 32 valid bits) without the end test, for callers that know ptr + 8 stays within
// fast_end + 8 for everything they will read (see BIT_READER_BLOCK_BYTES).
inline void bit_reader_fill_unchecked(bit_reader& r) {
    if (r.nbits >= 32) return;
    r.buf |= load_be64(r.ptr) >> r.nbits;
    r.ptr += (63 - r.nbits) >> 3;
    r.nbits |= 56;
}

// Most bytes one block can consume: 33 symbols of at most 27 bits.
const int BIT_READER_BLOCK_BYTES = 112;

inline void bit_reader_skip(bit_reader& r, int n) {
    r.buf <<= n;
    r.nbits -= n;
}

// Bits consumed since stream byte 0.
inline int64_t bit_reader_position_bits(const bit_reader& r) {
    return ((int64_t)(r.ptr - r.base) + r.virtual_bytes) * 8 - r.nbits;
}
