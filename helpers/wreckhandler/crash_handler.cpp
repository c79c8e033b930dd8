#include "crash_handler.h"

#include "crash_files.h"
#include "earlier_handler.h"
#include "dump_writer.h"
#include "raw_io.h"
#include "report_client.h"
#include "writer_process.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

extern char** environ;

// Design: the handler starts a writer process that shares the crashed
// image (writer_process.cpp) and waits while it writes the dump; a fault
// while writing kills only the writer (the fatal signals are blocked there,
// so the kernel ends it). Nothing on either side allocates or locks: the
// crashed heap, or a lock the crashed thread held, may be what broke.

namespace {

const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
constexpr size_t kSignalCount = sizeof kFatalSignals / sizeof kFatalSignals[0];
// A thread that faults while another one is being handled waits this long
// for that handling to end the process, then ends it itself; longer than a
// writer may take, so a second fault never cuts a dump short.
constexpr long kSecondFaultWaitMs = kWriterTimeoutMs + 5000;

enum : int { kIdle = 0, kCrashing = 1, kDumping = 2 };

HandlerSetup setup;
struct sigaction previous[kSignalCount];
std::atomic<int> busy{kIdle};
// The thread handling a crash: a fatal signal on it while it does (the
// earlier handler it calls aborts, say) only ends the process.
std::atomic<pid_t> handlingThread{0};
std::atomic<bool> installed{false};
char message[PATH_MAX + 256];

void Sleep(long microseconds) {
  struct timespec pause = {microseconds / 1000000, (microseconds % 1000000) * 1000};
  syscall(SYS_nanosleep, &pause, nullptr);
}

uint64_t Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec);
}

const char* SignalName(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    default: return "signal";
  }
}

const char* ErrorName(int error) {
  switch (error) {
    case ENOSPC: return "no space left on the device";
    case EDQUOT: return "disk quota exceeded";
    case EACCES: case EPERM: return "permission denied";
    case EROFS: return "read-only file system";
    case ENOENT: return "the dump directory is gone";
    case EEXIST: return "the file already exists";
    case EFBIG: return "file size limit reached";
    case EMFILE: case ENFILE: return "no descriptor left";
    case ETIMEDOUT: return "the writer took too long";
    default: return "input/output error";
  }
}

// The value of an environment variable, read without the C library (the
// crash path), or null when unset or empty.
const char* EnvironmentValue(const char* name) {
  size_t length = CStringLength(name);
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    size_t i = 0;
    while (i < length && (*e)[i] == name[i]) ++i;
    if (i == length && (*e)[i] == '=') return (*e)[i + 1] != '\0' ? *e + i + 1 : nullptr;
  }
  return nullptr;
}

// Writes the whole report (dump, annotations, event file) and publishes it
// under its final names, or removes what was written. A process that is
// not dumpable (after a change of credentials, or by its own choice) has
// its /proc files closed to the writer and cannot be traced: it is made
// dumpable for the writer, and put back afterwards. false with the message
// of what failed in `message`.
bool WriteReport(const CrashFacts& facts) {
  FollowDumpDirectory();
  int dumpable = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
  if (dumpable == 0) prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  int error = WriteDumpFromWriter(facts);
  const char* failed = DumpPath();
  uint64_t now = Now();
  if (error == 0) {
    failed = ExtraPath();
    error = WriteExtraFile(now);
  }
  if (error == 0) error = PublishReport();
  if (error != 0) DiscardReport();
  if (const char* events = EnvironmentValue("ORV_WRECKPOST_EVENTS_DIRECTORY")) WriteEventFile(events, now);
  if (dumpable == 0) prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  TextBuffer text{message, sizeof message, 0};
  if (error != 0) {
    TextAppend(text, "the minidump could not be written: ");
    TextAppend(text, failed);
    TextAppend(text, ": ");
    TextAppend(text, ErrorName(error));
  }
  return error == 0;
}

// Lets the signal end the process through the disposition found at
// installation. A fault raised by an instruction comes back when the
// handler returns and meets that disposition; a sent signal, an abort or
// a trap (which resumes after the trapping instruction) is sent again.
const struct sigaction* Previous(int signal) {
  for (size_t i = 0; i < kSignalCount; ++i)
    if (kFatalSignals[i] == signal) return &previous[i];
  return nullptr;
}

bool Ignored(const struct sigaction* action) {
  return action != nullptr && (action->sa_flags & SA_SIGINFO) == 0 && action->sa_handler == SIG_IGN;
}

// A signal sent by a process (kill, raise), not raised by the kernel.
bool Sent(const siginfo_t* info) { return info == nullptr || info->si_code <= 0; }

void Die(int signal, const siginfo_t* info) {
  const struct sigaction* before = Previous(signal);
  if (before != nullptr) {
    // The kernel ends a process on a fault or trap even where the signal is
    // ignored; so do we.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(signal, Ignored(before) && !Sent(info) ? &dfl : before, nullptr);
  }
  bool recurs = !Sent(info) && signal != SIGABRT && signal != SIGTRAP;
  if (recurs) return;
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  syscall(SYS_rt_sigprocmask, SIG_UNBLOCK, &only, nullptr, sizeof(long));
  syscall(SYS_tgkill, RawGetPid(), RawGetTid(), signal);
}

// Takes the right to handle: waits a bounded time while another thread
// crashes or dumps.
bool Claim(int as, long waitMs) {
  long deadline = RawMonotonicMs() + waitMs;
  for (;;) {
    int expected = kIdle;
    if (busy.compare_exchange_strong(expected, as)) return true;
    if (RawMonotonicMs() >= deadline) return false;
    Sleep(1000);
  }
}

void OnFatalSignal(int signal, siginfo_t* info, void* context);

bool OursInstalled(int signal) {
  struct sigaction now {};
  return sigaction(signal, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) != 0 && now.sa_sigaction == OnFatalSignal;
}

void EndByDefault(int signal) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(signal, &dfl, nullptr);
}

void Say(const char* name, int signal, bool dumped) {
  char line[sizeof message + 64];
  TextBuffer text{line, sizeof line, 0};
  TextAppend(text, setup.programName.c_str());
  TextAppend(text, ": ");
  TextAppend(text, SignalName(signal));
  TextAppend(text, dumped ? ", minidump " : ", but ");
  TextAppend(text, dumped ? name : message);
  TextAppend(text, "\n");
  RawWriteIfReady(2, line, text.length);
}

void OnFatalSignal(int signal, siginfo_t* info, void* context) {
  // A sent signal the application ignored before us would not have ended
  // it: no report, and it goes on. (abort() ends the process regardless.)
  if (Sent(info) && signal != SIGABRT && Ignored(Previous(signal))) return;
  const ucontext_t* uc = static_cast<const ucontext_t*>(context);
  const struct sigaction* before = Previous(signal);
  bool fromInstruction = !Sent(info) && (signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE);
  bool earlier = fromInstruction && HasFunction(before);
  Handed* slot = nullptr;
  bool handedBack = false;
  if (earlier) {
    slot = &SlotOf(RawGetTid());
    bool repeated = SameFault(*slot, signal, uc);
    if (repeated && slot->reported) {
      // Reported, handed on, and the earlier handler did not resolve it.
      slot->signal = 0;
      EndByDefault(signal);
      return;
    }
    if (!repeated && setup.earlierFirst) {
      // Its fault, perhaps (a collector's barrier, a JIT's guard page):
      // the instruction runs again once it returns, and only the same
      // fault again is ours to report.
      Remember(*slot, signal, uc, false);
      CallEarlier(before, signal, info, context);
      // Having put another disposition in place of ours, it lets the fault
      // end the process: the report is written now, and the fault comes
      // back to that disposition.
      if (OursInstalled(signal)) return;
      handedBack = true;
    }
  }
  if (handlingThread.load() == RawGetTid()) {
    Die(signal, info);
    return;
  }
  if (!Claim(kCrashing, kSecondFaultWaitMs) || !NameReport()) {
    Die(signal, info);
    return;
  }
  handlingThread.store(RawGetTid());
  CrashFacts facts{};
  facts.signalNumber = signal;
  facts.signalCode = info->si_code;
  bool fault = signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE;
  facts.faultAddress = fault ? reinterpret_cast<uint64_t>(info->si_addr) : 0;
  facts.processId = RawGetPid();
  facts.threadId = RawGetTid();
  facts.context = uc;

  FreeSpareDescriptors();
  bool dumped = WriteReport(facts);
  bool started = !dumped || !setup.startClient || StartReportClient(DumpPath());
  Say(DumpPath(), signal, dumped);
  if (!started) {
    TextBuffer text{message, sizeof message, 0};
    TextAppend(text, setup.programName.c_str());
    TextAppend(text, ": no report client could be started; report left on disk\n");
    RawWriteIfReady(2, message, text.length);
  }
  if (earlier && !setup.earlierFirst) {
    // The earlier handler runs after the report, as it would have without
    // us; should it resolve the fault, the process goes on, reporting
    // still on.
    Remember(*slot, signal, uc, true);
    TakeSpareDescriptors();
    CallEarlier(before, signal, info, context);
    handlingThread.store(0);
    busy.store(kIdle);
    return;
  }
  if (earlier) {
    slot->signal = 0;
    if (!handedBack) EndByDefault(signal);
    return;
  }
  Die(signal, info);
}

}  // namespace

int InstallCrashHandler(const HandlerSetup& newSetup) {
  if (installed.load()) return EBUSY;
  setup = newSetup;
  if (int error = PrepareCrashFiles(setup.dumpDir)) return error;
  PrepareDumpWriter();
  PrepareWriterProcess();
  struct sigaction action {};
  action.sa_sigaction = OnFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int s : kFatalSignals) sigaddset(&action.sa_mask, s);
  for (size_t i = 0; i < kSignalCount; ++i) {
    if (sigaction(kFatalSignals[i], &action, &previous[i]) != 0) {
      int error = errno;
      for (size_t k = 0; k < i; ++k) sigaction(kFatalSignals[k], &previous[k], nullptr);
      ReleaseCrashFiles();
      return error;
    }
  }
  installed.store(true);
  return 0;
}

void UninstallCrashHandler() {
  if (!installed.exchange(false)) return;
  for (size_t i = 0; i < kSignalCount; ++i) sigaction(kFatalSignals[i], &previous[i], nullptr);
  ReleaseCrashFiles();
}

int WriteReportNow(char* id, size_t idSize) {
  if (id != nullptr && idSize < 37) return ERANGE;
  if (!Claim(kDumping, 0)) return EBUSY;
  int result = EIO;
  ucontext_t context;
  if (NameReport() && getcontext(&context) == 0) {
    CrashFacts facts{};
    facts.signalNumber = 0;  // no exception: the process goes on
    facts.processId = RawGetPid();
    facts.threadId = RawGetTid();
    facts.context = &context;
    FreeSpareDescriptors();
    if (WriteReport(facts)) {
      result = 0;
      if (id != nullptr)
        for (size_t i = 0; i < 37; ++i) id[i] = ReportId()[i];
    }
    TakeSpareDescriptors();
  }
  busy.store(kIdle);
  return result;
}
