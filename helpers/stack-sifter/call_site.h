// Whether the bytes right before a return-address candidate end with an
// x86-64 call instruction: the check that keeps stack scanning from taking
// stale code pointers for frames.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t kCallSiteBytes = 7;  // the longest call encoding used here

// before: the kCallSiteBytes bytes that end at the candidate address.
bool EndsWithCall(const uint8_t* before);
