#include "thread_start.h"

#include "alternate_stack.h"

#include <atomic>
#include <cstdlib>

namespace {

std::atomic<bool> wrapping{false};

struct Start {
  void* (*run)(void*);
  void* arg;
  void* stack;
};

// Optimised in every build so that the call is a tail call: the thread's
// stack then shows its own function right above the C library's start, as
// it would without us, and debuggers unwind it the same way.
__attribute__((optimize("O2"), no_sanitize_address)) void* Trampoline(void* raw) {
  Start* start = static_cast<Start*>(raw);
  void* (*run)(void*) = start->run;
  void* arg = start->arg;
  void* stack = start->stack;
  free(raw);
  AdoptAlternateStack(stack);
  return run(arg);
}

}  // namespace

void WrapNewThreads(bool on) { wrapping.store(on); }

int StartThread(ThreadCreate create, pthread_t* thread, const pthread_attr_t* attr, void* (*run)(void*), void* arg) {
  if (!wrapping.load()) return create(thread, attr, run, arg);
  Start* start = static_cast<Start*>(malloc(sizeof(Start)));
  void* stack = start != nullptr ? MapAlternateStack() : nullptr;
  if (stack == nullptr) {
    // No room for the stack: the thread starts as it would without us.
    free(start);
    return create(thread, attr, run, arg);
  }
  *start = Start{run, arg, stack};
  int result = create(thread, attr, Trampoline, start);
  if (result != 0) {
    ReleaseAlternateStack(stack);
    free(start);
  }
  return result;
}
