// A fault inside functions the compiler inlined into their caller, for
// walks that show inlined calls as frames of their own.
#pragma once

extern "C" void CrashInlineOuter(int* address);
