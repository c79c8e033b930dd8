// Threads started after wh_install get an alternate signal stack without
// the application's help, so that a stack overflow on any of them still
// gives a report: thread creation is wrapped (an interposed pthread_create
// in the shared library, the linker's --wrap for the archive), the stack
// is mapped by the creating thread and taken by the new thread before its
// own function runs.
#pragma once
#include <pthread.h>

using ThreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// Set by wh_install, cleared by wh_uninstall.
void WrapNewThreads(bool on);
// Starts the thread through create, with an alternate stack when wrapping.
int StartThread(ThreadCreate create, pthread_t* thread, const pthread_attr_t* attr, void* (*run)(void*), void* arg);
