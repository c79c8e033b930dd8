// The annotation file's JSON text, written at the crash from the
// annotation table: {"Name":"value",...,"CrashTime":"<seconds>"} and a
// newline. Raw writes from a static buffer; nothing is allocated.
#pragma once
#include <cstdint>

// false when a write failed.
bool WriteAnnotationFile(int fd, uint64_t crashTime);
