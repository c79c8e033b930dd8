// The call chain the demo crashes in, a few frames deep so that stack
// walkers have something to find.
#pragma once

// Libc: a C library function faults on the bad pointer it is given.
// Thread: the chain runs (and faults) on a second thread while the calling
// thread waits for it. Inline: the bad write happens in two functions
// inlined into the chain's next link.
enum class CrashKind { Segv, Abort, Fpe, Libc, Thread, Inline };

// Never returns: the crash ends in the handler installed by the caller.
void RunCrashChain(CrashKind kind);
