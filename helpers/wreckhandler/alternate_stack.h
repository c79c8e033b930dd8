// Alternate signal stacks, so that the handler runs even when a thread
// faulted because its own stack overflowed.
#pragma once

// The calling thread gets a stack from static room (the thread that
// installs the handler, normally the main one). 0 or the errno value.
int UseStaticAlternateStack();
// The calling thread gets a mapped stack, unmapped when the thread ends.
// 0 or the errno value.
int UseMappedAlternateStack();
