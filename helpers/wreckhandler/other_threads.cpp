/*
 * On x86-64, lists the threads in /proc/<pid>/task and attaches to each with raw ptrace calls. It
 * turns each thread's registers into a minidump context and hands that to the visitor while the
 * thread is stopped. Attached ids stay in a static list for ResumeThreads to detach.
 * StopOtherThreads clears that list, so every stop needs its resume before the next one. On other
 * architectures nothing is stopped.
 */
#include "other_threads.h"

#if defined(__x86_64__)

#include "raw_io.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

pid_t stopped[kMaxOtherThreads];
size_t stoppedCount = 0;
// One context buffer is reused for every thread, so a visitor must copy what it keeps before
// returning.
MdContextAmd64 context;

// Raw calls: the sanitizers' interceptors are not for the writer process
// of a crashed process.
long Ptrace(long request, pid_t tid, void* addr, void* data) {
  return syscall(SYS_ptrace, request, tid, addr, data);
}

bool WaitStopped(pid_t tid) {
  for (;;) {
    int status = 0;
    // __WALL lets wait4 report a traced thread, not only ordinary children; any stop status counts
    // as success.
    long r = syscall(SYS_wait4, tid, &status, __WALL, nullptr);
    if (r < 0 && errno == EINTR) continue;
    return r == tid && WIFSTOPPED(status);
  }
}

void ToContext(const user_regs_struct& r, const user_fpregs_struct& fp, bool haveFp, MdContextAmd64& out) {
  uint8_t* raw = reinterpret_cast<uint8_t*>(&out);
  // Zeroed first so that the debug registers, the vector state and, when haveFp is false, the
  // floating-point area read as zero.
  for (size_t i = 0; i < sizeof out; ++i) raw[i] = 0;
  out.contextFlags = kContextAmd64Full;
  out.rax = r.rax;
  out.rcx = r.rcx;
  out.rdx = r.rdx;
  out.rbx = r.rbx;
  out.rsp = r.rsp;
  out.rbp = r.rbp;
  out.rsi = r.rsi;
  out.rdi = r.rdi;
  out.r8 = r.r8;
  out.r9 = r.r9;
  out.r10 = r.r10;
  out.r11 = r.r11;
  out.r12 = r.r12;
  out.r13 = r.r13;
  out.r14 = r.r14;
  out.r15 = r.r15;
  out.rip = r.rip;
  out.eflags = static_cast<uint32_t>(r.eflags);
  out.segCs = static_cast<uint16_t>(r.cs);
  out.segSs = static_cast<uint16_t>(r.ss);
  out.segDs = static_cast<uint16_t>(r.ds);
  out.segEs = static_cast<uint16_t>(r.es);
  out.segFs = static_cast<uint16_t>(r.fs);
  out.segGs = static_cast<uint16_t>(r.gs);
  if (haveFp) {
    static_assert(sizeof fp == sizeof out.fltSave, "fxsave layout");
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&fp);
    for (size_t i = 0; i < sizeof fp; ++i) out.fltSave[i] = bytes[i];
    out.mxCsr = fp.mxcsr;
  }
}

bool Stop(pid_t tid, MdContextAmd64& out) {
  if (Ptrace(PTRACE_ATTACH, tid, nullptr, nullptr) != 0) return false;
  user_regs_struct regs;
  user_fpregs_struct fp;
  if (!WaitStopped(tid) || Ptrace(PTRACE_GETREGS, tid, nullptr, &regs) != 0) {
    // Detached on failure so that a thread whose registers could not be read is not left stopped
    // outside the resume list.
    Ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
    return false;
  }
  // A failed floating-point read still keeps the thread; only its integer registers reach the
  // context.
  bool haveFp = Ptrace(PTRACE_GETFPREGS, tid, nullptr, &fp) == 0;
  ToContext(regs, fp, haveFp, out);
  return true;
}

}  // namespace

size_t StopOtherThreads(pid_t pid, pid_t skip, ThreadVisitor visit, void* data, size_t& leftOut) {
  stoppedCount = 0;
  leftOut = 0;
  char path[64];
  TextBuffer name{path, sizeof path, 0};
  TextAppend(name, "/proc/");
  TextAppendDecimal(name, static_cast<uint64_t>(pid));
  TextAppend(name, "/task");
  int fd = RawOpen(path, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return 0;
  alignas(8) static char entries[8192];
  for (;;) {
    long n = syscall(SYS_getdents64, fd, entries, sizeof entries);
    if (n <= 0) break;
    for (long pos = 0; pos < n;) {
      // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
      uint16_t length = static_cast<uint16_t>(static_cast<uint8_t>(entries[pos + 16]) |
                                              static_cast<uint8_t>(entries[pos + 17]) << 8);
      const char* entryName = entries + pos + 19;
      uint64_t tid = 0;
      // "." and ".." fail the digit test; "4711" gives tid 4711. Accumulating past a non-digit
      // does no harm because numeric is already false.
      bool numeric = entryName[0] != '\0';
      for (const char* c = entryName; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') numeric = false;
        tid = tid * 10 + static_cast<uint64_t>(*c - '0');
      }
      if (numeric && static_cast<pid_t>(tid) != skip) {
        if (stoppedCount == kMaxOtherThreads) {
          ++leftOut;
        } else if (Stop(static_cast<pid_t>(tid), context)) {
          stopped[stoppedCount++] = static_cast<pid_t>(tid);
          visit(static_cast<pid_t>(tid), context, data);
        }
      }
      // A zero record length would otherwise revisit the same entry forever.
      if (length == 0) break;
      pos += length;
    }
  }
  RawClose(fd);
  return stoppedCount;
}

// Detaching lets each thread run on; clearing the count makes a second call do nothing.
void ResumeThreads() {
  for (size_t i = 0; i < stoppedCount; ++i) Ptrace(PTRACE_DETACH, stopped[i], nullptr, nullptr);
  stoppedCount = 0;
}

#else

size_t StopOtherThreads(pid_t, pid_t, ThreadVisitor, void*, size_t& leftOut) {
  leftOut = 0;
  return 0;
}
void ResumeThreads() {}

#endif
