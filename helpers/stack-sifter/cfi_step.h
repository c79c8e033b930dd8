// One unwind step by call-frame information: the callee's row (looked up
// by libdw in .eh_frame, else .debug_frame) applied to its registers.
#pragma once
#include "stack_walker.h"

#include <elfutils/libdwfl.h>

// Looks the row up in the module of dwfl that holds the callee.
StepResult CfiStep(Dwfl* dwfl, const StackFrame& callee, const WordReader& read, StackFrame& caller);
