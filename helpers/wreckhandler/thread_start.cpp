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

void* Trampoline(void* raw) {
  Start start = *static_cast<Start*>(raw);
  free(raw);
  AdoptAlternateStack(start.stack);
  return start.run(start.arg);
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
