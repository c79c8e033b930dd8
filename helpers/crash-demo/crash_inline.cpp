#include "crash_inline.h"

// Always inlined, even unoptimized: the fault's address lies in
// CrashInlineOuter's code, and only the debug information tells the two
// inlined calls apart.
#define INLINED __attribute__((always_inline)) static inline

extern "C" {

INLINED void CrashInlineLeaf(volatile int* address) {
  *address = 42;
}

INLINED void CrashInlineMiddle(volatile int* address) {
  CrashInlineLeaf(address);
  asm volatile("" ::: "memory");
}

#if defined(__clang__)
__attribute__((noinline))
#else
__attribute__((noipa))
#endif
void CrashInlineOuter(int* address) {
  CrashInlineMiddle(address);
  asm volatile("" ::: "memory");
}

}  // extern "C"
