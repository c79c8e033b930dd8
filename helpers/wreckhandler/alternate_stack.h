// Alternate signal stacks, so that the handler runs even when a thread
// faulted because its own stack overflowed.
#pragma once

// The calling thread gets a stack from static room (the thread that
// installs the handler, normally the main one). 0 or the errno value.
int UseStaticAlternateStack();
// The calling thread gets a mapped stack, unmapped when the thread ends.
// 0 or the errno value.
int UseMappedAlternateStack();
// For a thread about to be started: a mapped stack made by the creating
// thread (null when none could be mapped), then given to the new thread as
// its first act (and unmapped when it ends), or released if it never ran.
void* MapAlternateStack();
void AdoptAlternateStack(void* stack);
void ReleaseAlternateStack(void* stack);
