#include "crash_handler.h"

#include "annotation_text.h"
#include "dump_writer.h"
#include "raw_io.h"
#include "report_client.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

extern char** environ;

// Design: the handler forks a child with a raw system call and the child
// writes the dump while the crashed process waits. The child gets a
// copy-on-write snapshot of the crashed image, so it reads the stack,
// registers and module headers without stopping anyone, and a fault while
// writing kills only the child (the fatal signals are blocked there, so the
// kernel ends it). Nothing on either side allocates or locks: the crashed
// heap, or a lock the crashed thread held, may be what broke.

namespace {

const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
constexpr size_t kSignalCount = sizeof kFatalSignals / sizeof kFatalSignals[0];
// The dump of a large process may take a while; a writer that takes longer
// than this is stuck, and the crash goes on without its dump.
constexpr long kWriterTimeoutMs = 10000;
// A thread that faults while another one is being handled waits this long
// for that handling to end the process, then ends it itself; longer than a
// writer may take, so a second fault never cuts a dump short.
constexpr long kSecondFaultWaitMs = kWriterTimeoutMs + 5000;

enum : int { kIdle = 0, kCrashing = 1, kDumping = 2 };

HandlerSetup setup;
struct sigaction previous[kSignalCount];
std::atomic<int> busy{kIdle};
std::atomic<bool> installed{false};

char dumpPath[PATH_MAX];
char extraPath[PATH_MAX];
char eventPath[PATH_MAX];
char reportId[40];

void Say(const char* text) { RawWriteAll(2, text, CStringLength(text)); }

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

void Sleep(long microseconds) {
  struct timespec pause = {microseconds / 1000000, (microseconds % 1000000) * 1000};
  syscall(SYS_nanosleep, &pause, nullptr);
}

uint64_t Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec);
}

// A random (version 4) id and the report's paths from it, into static room.
bool MakeReportPaths() {
  unsigned char b[16];
  if (syscall(SYS_getrandom, b, sizeof b, 0) != static_cast<long>(sizeof b)) {
    // No entropy call: time and ids still make a name unique enough.
    uint64_t mix = Now() * 6364136223846793005ull ^ static_cast<uint64_t>(RawGetTid()) << 20 ^ static_cast<uint64_t>(RawGetPid());
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t more = static_cast<uint64_t>(ts.tv_nsec) * 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(mix >> (8 * i)), b[8 + i] = static_cast<unsigned char>(more >> (8 * i));
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char hex[] = "0123456789abcdef";
  size_t n = 0;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) reportId[n++] = '-';
    reportId[n++] = hex[b[i] >> 4];
    reportId[n++] = hex[b[i] & 15];
  }
  reportId[n] = '\0';
  TextBuffer dump{dumpPath, sizeof dumpPath, 0}, extra{extraPath, sizeof extraPath, 0};
  for (TextBuffer* t : {&dump, &extra}) {
    TextAppend(*t, setup.dumpDir.c_str());
    TextAppend(*t, "/");
    TextAppend(*t, reportId);
  }
  TextAppend(dump, ".dmp");
  TextAppend(extra, ".extra");
  return extra.length + 1 < sizeof extraPath;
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

bool WriteDumpFile(const CrashFacts& facts) {
  int fd = RawOpen(dumpPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  bool ok = WriteMinidump(fd, facts);
  RawClose(fd);
  return ok;
}

bool WriteExtraFile() {
  int fd = RawOpen(extraPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  bool ok = WriteAnnotationFile(fd, Now());
  RawClose(fd);
  return ok;
}

// The crash event file the client later completes: three lines (event
// version, type, time) and the event data.
void WriteEventFile() {
  const char* events = EnvironmentValue("ORV_WRECKPOST_EVENTS_DIRECTORY");
  if (events == nullptr) return;
  TextBuffer path{eventPath, sizeof eventPath, 0};
  TextAppend(path, events);
  TextAppend(path, "/");
  TextAppend(path, reportId);
  int fd = RawOpen(eventPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return;
  char text[128];
  TextBuffer content{text, sizeof text, 0};
  TextAppend(content, "crash.main.3\ncrash\n");
  TextAppendDecimal(content, Now());
  TextAppend(content, "\n{\"ProcessType\":\"main\"}\n");
  RawWriteAll(fd, text, content.length);
  RawClose(fd);
}

// Writes the dump from a forked child. The writer stops the other threads
// with ptrace; where the kernel only lets a process trace its descendants,
// we must name it as our tracer first, and it waits on the pipe until we
// have.
bool WriteDump(const CrashFacts& facts) {
  int ready[2] = {-1, -1};
  bool synced = syscall(SYS_pipe2, ready, O_CLOEXEC) == 0;
  bool dumped = false;
  pid_t writer = RawForkQuiet();
  if (writer == 0) {
    // A writer must never outlive the crashed process (it would hold the
    // application's files and pipes open for good).
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (syscall(SYS_getppid) != facts.processId) RawExit(1);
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
    int status = RawWaitChild(writer, kWriterTimeoutMs);
    if (status == -1) {
      syscall(SYS_kill, writer, SIGKILL);
      RawWaitChild(writer, 1000);
    }
    dumped = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (synced) prctl(PR_SET_PTRACER, 0, 0, 0, 0);
  } else {
    dumped = WriteDumpFile(facts);  // no child possible: write from here
  }
  if (synced) {
    RawClose(ready[0]);
    RawClose(ready[1]);
  }
  return dumped;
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

void OnFatalSignal(int signal, siginfo_t* info, void* context) {
  // A sent signal the application ignored before us would not have ended
  // it: no report, and it goes on. (abort() ends the process regardless.)
  if (Sent(info) && signal != SIGABRT && Ignored(Previous(signal))) return;
  if (!Claim(kCrashing, kSecondFaultWaitMs) || !MakeReportPaths()) {
    Die(signal, info);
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

  bool dumped = WriteDump(facts);
  Say(setup.programName.c_str());
  Say(": ");
  Say(SignalName(signal));
  WriteEventFile();
  if (dumped && WriteExtraFile()) {
    Say(", minidump ");
    Say(dumpPath);
    Say("\n");
    if (setup.startClient && !StartReportClient(dumpPath)) {
      Say(setup.programName.c_str());
      Say(": no report client could be started; report left on disk\n");
    }
  } else {
    Say(", but the minidump could not be written\n");
  }
  Die(signal, info);
}

}  // namespace

int InstallCrashHandler(const HandlerSetup& newSetup) {
  if (installed.load()) return EBUSY;
  setup = newSetup;
  PrepareDumpWriter();
  struct sigaction action {};
  action.sa_sigaction = OnFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int s : kFatalSignals) sigaddset(&action.sa_mask, s);
  for (size_t i = 0; i < kSignalCount; ++i) {
    if (sigaction(kFatalSignals[i], &action, &previous[i]) != 0) {
      int error = errno;
      for (size_t k = 0; k < i; ++k) sigaction(kFatalSignals[k], &previous[k], nullptr);
      return error;
    }
  }
  installed.store(true);
  return 0;
}

void UninstallCrashHandler() {
  if (!installed.exchange(false)) return;
  for (size_t i = 0; i < kSignalCount; ++i) sigaction(kFatalSignals[i], &previous[i], nullptr);
}

int WriteReportNow(char* id, size_t idSize) {
  if (id != nullptr && idSize < 37) return ERANGE;
  if (!Claim(kDumping, 0)) return EBUSY;
  int result = EIO;
  ucontext_t context;
  bool named = MakeReportPaths();
  if (named && getcontext(&context) == 0) {
    CrashFacts facts{};
    facts.signalNumber = 0;  // no exception: the process goes on
    facts.processId = RawGetPid();
    facts.threadId = RawGetTid();
    facts.context = &context;
    if (WriteDump(facts) && WriteExtraFile()) {
      result = 0;
      if (id != nullptr) {
        for (size_t i = 0; i < 37; ++i) id[i] = reportId[i];
      }
    }
  }
  if (result != 0 && named) {
    syscall(SYS_unlink, dumpPath);
    syscall(SYS_unlink, extraPath);
  }
  busy.store(kIdle);
  return result;
}
