#include "alternate_stack.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// The handler's frames (and the dump writer's, when no writer process can
// be started) need more than the default alternate stack size.
constexpr size_t kStackSize = 256 * 1024;
alignas(16) char staticStack[kStackSize];
std::atomic<bool> staticTaken{false};

pthread_once_t keyOnce = PTHREAD_ONCE_INIT;
pthread_key_t mappedKey;

// A thread that already has a large enough alternate stack keeps it.
bool HasOwnStack() {
  stack_t current{};
  return sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 && current.ss_size >= kStackSize;
}

void ReleaseMapped(void* base) {
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == static_cast<char*>(base) + getpagesize()) {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
  }
  munmap(base, kStackSize + static_cast<size_t>(getpagesize()));
}

void MakeKey() { pthread_key_create(&mappedKey, ReleaseMapped); }
int Adopt(void* base);

}  // namespace

int UseStaticAlternateStack() {
  if (HasOwnStack()) return 0;
  // Installed again from another thread: the static room is taken.
  if (staticTaken.exchange(true)) return UseMappedAlternateStack();
  stack_t stack{};
  stack.ss_sp = staticStack;
  stack.ss_size = sizeof staticStack;
  return sigaltstack(&stack, nullptr) == 0 ? 0 : errno;
}

void* MapAlternateStack() {
  size_t page = static_cast<size_t>(getpagesize());
  // A guard page below, so that an overflow of the handler itself faults
  // instead of writing over other memory.
  void* base = mmap(nullptr, kStackSize + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  mprotect(base, page, PROT_NONE);
  return base;
}

void ReleaseAlternateStack(void* base) {
  if (base != nullptr) munmap(base, kStackSize + static_cast<size_t>(getpagesize()));
}

void AdoptAlternateStack(void* base) {
  if (base == nullptr) return;
  if (HasOwnStack()) ReleaseAlternateStack(base);
  else Adopt(base);  // unmaps it on failure
}

int UseMappedAlternateStack() {
  if (HasOwnStack()) return 0;
  void* base = MapAlternateStack();
  if (base == nullptr) return errno;
  return Adopt(base);
}

namespace {

int Adopt(void* base) {
  pthread_once(&keyOnce, MakeKey);
  size_t page = static_cast<size_t>(getpagesize());
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(base) + page;
  stack.ss_size = kStackSize;
  if (sigaltstack(&stack, nullptr) != 0 || pthread_setspecific(mappedKey, base) != 0) {
    int error = errno != 0 ? errno : ENOMEM;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(base, kStackSize + page);
    return error;
  }
  return 0;
}

}  // namespace
