// The archive's thread creation: programs link it with
// -Wl,--wrap=pthread_create (pkg-config and the CMake target add it), so
// their pthread_create calls come here and go on to the C library's.
#include "thread_start.h"

extern "C" int __real_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

extern "C" int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*run)(void*), void* arg) {
  return StartThread(__real_pthread_create, thread, attr, run, arg);
}
