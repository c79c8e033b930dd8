#include "crash_handler.h"

#include "dump_writer.h"
#include "raw_io.h"

#include <atomic>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Design: the handler forks a child with a raw fork system call and the
// child writes the dump while the crashed process waits. The child gets a
// copy-on-write snapshot of the crashed image, so it reads the stack,
// registers and module headers without stopping or tracing anyone (no
// ptrace permission needed) and a fault while writing kills only the child.
// The raw call skips the C library's fork handlers, which take locks the
// crash may be holding. Nothing on either side allocates: the crashed heap
// may be what broke.

namespace {

const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// The plan in plain C form, built before any crash.
CrashPlan plan;
std::vector<char*> reporterArgv;
std::vector<char*> reporterEnvp;
std::atomic<int> handling{0};

// The dump writer's locals and the handler's frames need more room than
// the default alternate stack offers.
alignas(16) char alternateStack[256 * 1024];

void Say(const char* text) { RawWriteAll(2, text, CStringLength(text)); }

const char* SignalName(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

// clone with only the exit signal is fork on every architecture (some have
// no fork system call).
pid_t RawFork() { return static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0)); }

void RawExit(int status) {
  syscall(SYS_exit_group, status);
  for (;;) {
  }
}

int RawWait(pid_t child) {
  int status = 0;
  for (;;) {
    long r = syscall(SYS_wait4, child, &status, 0, nullptr);
    if (r >= 0 || errno != EINTR) return status;
  }
}

bool WriteDumpFile(const CrashFacts& facts) {
  int fd = RawOpen(plan.dumpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  bool ok = WriteMinidump(fd, facts);
  RawClose(fd);
  return ok;
}

// Writes before + the current time in seconds + after.
bool WriteTimedFile(const std::string& path, const std::string& before, const std::string& after) {
  int fd = RawOpen(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  char digits[32];
  TextBuffer now{digits, sizeof digits, 0};
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  TextAppendDecimal(now, static_cast<uint64_t>(ts.tv_sec));
  bool ok = RawWriteAll(fd, before.data(), before.size()) && RawWriteAll(fd, digits, now.length) &&
            RawWriteAll(fd, after.data(), after.size());
  RawClose(fd);
  return ok;
}

void StartReporter() {
  if (access(plan.reporterPath.c_str(), X_OK) != 0) {
    Say("crash-demo: no report client beside the program; report left on disk\n");
    return;
  }
  pid_t child = RawFork();
  if (child == 0) {
    // The handler's blocked signals would otherwise survive the exec.
    sigset_t none;
    sigemptyset(&none);
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof(long));
    syscall(SYS_execve, plan.reporterPath.c_str(), reporterArgv.data(), reporterEnvp.data());
    RawExit(127);
  }
  if (child > 0 && plan.waitForReporter) RawWait(child);
}

void Die(int signal) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(signal, &dfl, nullptr);
  // The dump is the record of this crash; a core file on top is noise.
  struct rlimit noCore {0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  syscall(SYS_rt_sigprocmask, SIG_UNBLOCK, &only, nullptr, sizeof(long));
  syscall(SYS_tgkill, RawGetPid(), RawGetTid(), signal);
  // A fault re-executes the faulting instruction on return and now ends the
  // process; a sent signal has already ended it.
}

void OnFatalSignal(int signal, siginfo_t* info, void* context) {
  if (handling.exchange(1) != 0) {
    Die(signal);
    return;
  }
  CrashFacts facts{};
  facts.signalNumber = signal;
  facts.signalCode = info->si_code;
  bool fromInstruction = signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE;
  facts.faultAddress = fromInstruction ? reinterpret_cast<uint64_t>(info->si_addr) : 0;
  facts.processId = RawGetPid();
  facts.threadId = RawGetTid();
  facts.context = static_cast<const ucontext_t*>(context);

  bool dumped = false;
  // The writer stops the other threads with ptrace; where the kernel only
  // lets a process trace its descendants, we must name it as our tracer
  // first, and it waits on the pipe until we have.
  int ready[2] = {-1, -1};
  bool synced = syscall(SYS_pipe2, ready, O_CLOEXEC) == 0;
  pid_t writer = RawFork();
  if (writer == 0) {
    if (synced) {
      RawClose(ready[1]);
      char byte;
      RawRead(ready[0], &byte, 1);
    }
    RawExit(WriteDumpFile(facts) ? 0 : 1);
  } else if (writer > 0) {
    if (synced) {
      prctl(PR_SET_PTRACER, writer, 0, 0, 0);
      RawWriteAll(ready[1], "x", 1);
    }
    int status = RawWait(writer);
    dumped = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  } else {
    dumped = WriteDumpFile(facts);  // no child possible: write from here
  }
  if (synced) {
    RawClose(ready[0]);
    RawClose(ready[1]);
  }

  Say("crash-demo: ");
  Say(SignalName(signal));
  if (!plan.eventPath.empty()) WriteTimedFile(plan.eventPath, plan.eventBeforeTime, plan.eventAfterTime);
  if (dumped && WriteTimedFile(plan.extraPath, plan.extraBeforeTime, plan.extraAfterTime)) {
    Say(", minidump ");
    Say(plan.dumpPath.c_str());
    Say("\n");
    if (plan.startReporter) StartReporter();
  } else {
    Say(", but the minidump could not be written\n");
  }
  Die(signal);
}

}  // namespace

bool InstallCrashHandler(const CrashPlan& newPlan) {
  plan = newPlan;
  reporterArgv.clear();
  for (std::string& s : plan.reporterArguments) reporterArgv.push_back(s.data());
  reporterArgv.push_back(nullptr);
  reporterEnvp.clear();
  for (std::string& s : plan.reporterEnvironment) reporterEnvp.push_back(s.data());
  reporterEnvp.push_back(nullptr);
  PrepareDumpWriter();

  stack_t altStack{};
  altStack.ss_sp = alternateStack;
  altStack.ss_size = sizeof alternateStack;
  if (sigaltstack(&altStack, nullptr) != 0) return false;
  struct sigaction action {};
  action.sa_sigaction = OnFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int s : kFatalSignals) sigaddset(&action.sa_mask, s);
  for (int s : kFatalSignals)
    if (sigaction(s, &action, nullptr) != 0) return false;
  return true;
}
