#include "crash_chain.h"

#include "crash_inline.h"

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

// Each link must stay a real frame: no inlining, no cloning, and no tail
// call (the empty asm after each call gives the caller work to do after the
// call returns). Plain C names keep them easy to find in symbol tables.
#if defined(__clang__)
#define CHAIN_LINK __attribute__((noinline))
#else
#define CHAIN_LINK __attribute__((noipa))
#endif
#define KEEP_FRAME() asm volatile("" ::: "memory")

namespace {
// Read at run time so the compiler cannot see the fault coming.
volatile uintptr_t badAddress = 0x10;
volatile unsigned zeroDivisor = 0;
volatile size_t lengthSink = 0;
// The crashing thread's own alternate stack, for the handler to run on.
alignas(16) char threadSignalStack[256 * 1024];
}  // namespace

extern "C" {

CHAIN_LINK void CrashChainBottom(int kind) {
  switch (static_cast<CrashKind>(kind)) {
    case CrashKind::Segv:
      *reinterpret_cast<volatile int*>(badAddress) = 42;
      break;
    case CrashKind::Fpe: {
      // Done in assembly: a C division by zero is undefined and a sanitizer
      // would report it instead of letting the CPU trap.
      unsigned value = 7;
      unsigned divisor = zeroDivisor;
      asm volatile("xorl %%edx, %%edx\n\tdivl %1" : "+a"(value) : "r"(divisor) : "edx", "cc");
      break;
    }
    case CrashKind::Abort:
      abort();
    case CrashKind::Libc:
      lengthSink = strlen(reinterpret_cast<const char*>(badAddress));
      break;
    case CrashKind::Inline:
      CrashInlineOuter(reinterpret_cast<int*>(badAddress));
      break;
    case CrashKind::Thread:
      break;  // RunCrashChain turns it into Segv on its own thread
  }
  KEEP_FRAME();
}

CHAIN_LINK void CrashChainMiddle(int kind) {
  CrashChainBottom(kind);
  KEEP_FRAME();
}

CHAIN_LINK void CrashChainTop(int kind) {
  CrashChainMiddle(kind);
  KEEP_FRAME();
}

CHAIN_LINK void* CrashChainThread(void*) {
  stack_t altStack{};
  altStack.ss_sp = threadSignalStack;
  altStack.ss_size = sizeof threadSignalStack;
  sigaltstack(&altStack, nullptr);
  CrashChainTop(static_cast<int>(CrashKind::Segv));
  KEEP_FRAME();
  return nullptr;
}

}  // extern "C"

void RunCrashChain(CrashKind kind) {
  if (kind == CrashKind::Thread) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, CrashChainThread, nullptr) == 0) pthread_join(thread, nullptr);
  } else {
    CrashChainTop(static_cast<int>(kind));
  }
  KEEP_FRAME();
  abort();  // unreachable unless the fault did not happen
}
