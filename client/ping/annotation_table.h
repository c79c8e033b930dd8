#pragma once
// The annotation names the client knows and which of them a crash ping may
// carry.
#include <cstdint>

constexpr int kAnnotationCount = 152;
constexpr int kPingAllowlistSize = 36;
constexpr int kAnnotationNotFound = -1;

extern const char* const AnnotationNameTable[kAnnotationCount];
extern const uint32_t PingAllowlist[kPingAllowlistSize];

// Index of the first entry equal to name, or kAnnotationNotFound.
int LookupAnnotation(const char* name);

// True exactly for the indices listed in PingAllowlist.
bool IsPingAllowed(int index);
