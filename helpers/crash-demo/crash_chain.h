// The call chain the demo crashes in, a few frames deep so that stack
// walkers have something to find.
#pragma once

enum class CrashKind { Segv, Abort, Fpe };

// Never returns: the crash ends in the handler installed by the caller.
void RunCrashChain(CrashKind kind);
