// The shared library's pthread_create: every program that loads the
// library starts its threads here, and on through the next definition
// (the C library's, or a sanitizer's in front of it).
#include "thread_start.h"

#include <cerrno>
#include <dlfcn.h>

namespace {

ThreadCreate Next() {
  static ThreadCreate next = reinterpret_cast<ThreadCreate>(dlsym(RTLD_NEXT, "pthread_create"));
  return next;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                                                    void* (*run)(void*), void* arg) {
  ThreadCreate next = Next();
  if (next == nullptr) return EAGAIN;
  return StartThread(next, thread, attr, run, arg);
}

// The archive's recipe (-Wl,--wrap=pthread_create) also links against the
// shared library.
extern "C" __attribute__((visibility("default"))) int __wrap_pthread_create(pthread_t* thread,
                                                                           const pthread_attr_t* attr,
                                                                           void* (*run)(void*), void* arg) {
  return pthread_create(thread, attr, run, arg);
}
