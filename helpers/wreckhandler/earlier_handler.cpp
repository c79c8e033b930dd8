/*
 * Records faults passed to a signal handler installed before ours, per thread, and calls that
 * handler as the kernel would. SlotOf picks the thread's slot. Remember stores the signal and
 * general registers after a handoff, and SameFault compares a later fault against them.
 * CallEarlier applies the earlier handler's mask and one-shot reset around the call.
 */
#include "earlier_handler.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr size_t kHandedSlots = 64;
Handed handed[kHandedSlots];

}  // namespace

// The thread's own slot is found first, then an empty one (thread 0) is claimed atomically; when
// all 64 are taken, the slot at tid modulo 64 is overwritten, so tid 130 takes slot 2.
Handed& SlotOf(pid_t tid) {
  for (Handed& h : handed)
    if (h.thread.load() == tid) return h;
  for (Handed& h : handed) {
    pid_t none = 0;
    if (h.thread.compare_exchange_strong(none, tid)) return h;
  }
  Handed& h = handed[static_cast<size_t>(tid) % kHandedSlots];
  h.thread.store(tid);
  return h;
}

bool SameFault(const Handed& h, int signal, const ucontext_t* context) {
  if (h.signal != signal) return false;
  for (int i = 0; i < NGREG; ++i)
    if (h.registers[i] != context->uc_mcontext.gregs[i]) return false;
  return true;
}

void Remember(Handed& h, int signal, const ucontext_t* context, bool reported) {
  h.signal = signal;
  h.reported = reported;
  for (int i = 0; i < NGREG; ++i) h.registers[i] = context->uc_mcontext.gregs[i];
}

bool HasFunction(const struct sigaction* action) {
  if (action == nullptr) return false;
  if ((action->sa_flags & SA_SIGINFO) != 0) return action->sa_sigaction != nullptr;
  return action->sa_handler != SIG_DFL && action->sa_handler != SIG_IGN;
}

void CallEarlier(const struct sigaction* before, int signal, siginfo_t* info, void* context) {
  if ((before->sa_flags & SA_RESETHAND) != 0) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(signal, &dfl, nullptr);
  }
  sigset_t saved;
  // sizeof(long) is the kernel's signal-set size; saved holds the old mask so it can be restored
  // once the handler returns.
  syscall(SYS_rt_sigprocmask, SIG_BLOCK, &before->sa_mask, &saved, sizeof(long));
  if ((before->sa_flags & SA_SIGINFO) != 0) before->sa_sigaction(signal, info, context);
  else before->sa_handler(signal);
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &saved, nullptr, sizeof(long));
}

