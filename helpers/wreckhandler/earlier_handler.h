// A handler the application installed before ours: calling it from ours,
// and telling a fault it resolved from one that comes back unresolved.
#pragma once
#include <atomic>
#include <csignal>
#include <sys/types.h>
#include <ucontext.h>

// A fault handed to an earlier handler that returned: if the same thread
// faults again at once in exactly the same state, that handler did not
// handle it. Fixed slots, one per thread (by id); no lock.
struct Handed {
  std::atomic<pid_t> thread;
  int signal;
  bool reported;
  greg_t registers[NGREG];
};

Handed& SlotOf(pid_t tid);
bool SameFault(const Handed& h, int signal, const ucontext_t* context);
void Remember(Handed& h, int signal, const ucontext_t* context, bool reported);
// A handler function, not SIG_DFL or SIG_IGN.
bool HasFunction(const struct sigaction* action);
// Runs the earlier handler as the kernel would have (its mask, its
// one-shot flag); our handler stays installed.
void CallEarlier(const struct sigaction* before, int signal, siginfo_t* info, void* context);
