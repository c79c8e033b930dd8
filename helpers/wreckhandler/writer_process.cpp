#include "writer_process.h"

#include "crash_files.h"
#include "raw_io.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

// Design: the writer is a process of its own (a thread cannot ptrace its
// own thread group) made with clone(CLONE_VM): it sees the crashed image
// live, where a fork would first copy the page tables of the whole heap
// and tear them down again afterwards. Sharing the memory means the
// writer must leave alone every piece of C library state the crashed
// thread may hold a lock in (malloc, stdio): it makes raw system calls,
// writes only the dump writer's own static buffers, and the crashed
// thread waits for it in the handler. The other threads it stops by
// ptrace before it reads their stacks. It shares the crashed thread's
// thread pointer too, so its errno is that thread's: saved around the
// writer, and nothing the crashed thread does while it waits depends on
// it. The signal dispositions, descriptors and limits are the writer's
// own copies, and every signal is blocked in it, so no handler of the
// application runs there and a fault while writing ends only the writer.

namespace {

// The writer's frames (the minidump writer keeps its tables static);
// sanitizer builds need several times the plain frames.
constexpr size_t kWriterStackSize = 512 * 1024;

constexpr size_t kKernelSigsetBytes = 8;

char* writerStack = nullptr;  // lowest usable byte, above the guard page

struct WriterStart {
  const CrashFacts* facts;
  int ready;  // read end of the pipe our ptrace permission is signalled on
  int readyWrite;
};
WriterStart start;

int WriterMain(void* argument) {
  const WriterStart& what = *static_cast<const WriterStart*>(argument);
  // A writer must never outlive the crashed process (it would hold the
  // application's files and pipes open for good).
  prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (syscall(SYS_getppid) != what.facts->processId) RawExit(EIO);
  // A writer that faults dies without a core: its core would be the whole
  // shared image, written while the crashed process waits.
  struct rlimit noCore = {0, 0};
  syscall(SYS_setrlimit, RLIMIT_CORE, &noCore);
  if (what.ready >= 0) {
    RawClose(what.readyWrite);
    char byte;
    RawRead(what.ready, &byte, 1);
  }
  RawExit(WriteDumpFile(*what.facts) & 0xff);
  return 0;
}

// The writer, sharing our memory, on the reserved stack; its pid, or -1.
pid_t StartWriter(const CrashFacts& facts, int ready, int readyWrite) {
  if (writerStack == nullptr) return -1;
  start = WriterStart{&facts, ready, readyWrite};
#if defined(__SANITIZE_ADDRESS__)
  // An earlier writer ended without returning from its frames, leaving
  // their shadow poisoned.
  __asan_unpoison_memory_region(writerStack, kWriterStackSize);
#endif
  // Every signal is blocked in the writer from its first instruction: it
  // has copies of the application's handlers, which would run there on our
  // memory (a SIGCHLD comes with every thread it stops by ptrace). A fault
  // still ends it, the kernel's way with a blocked fault.
  sigset_t all, before;
  sigfillset(&all);
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &before, kKernelSigsetBytes);
  // The C library's clone only switches stacks and calls WriterMain: no
  // fork handlers, no locks. No exit signal: the application's SIGCHLD
  // handler never hears of the writer and its wait(-1) cannot reap it.
  pid_t writer = clone(WriterMain, writerStack + kWriterStackSize, CLONE_VM, &start);
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &before, nullptr, kKernelSigsetBytes);
  return writer;
}

}  // namespace

void PrepareWriterProcess() {
  if (writerStack != nullptr) return;
  size_t page = static_cast<size_t>(getpagesize());
  void* base = mmap(nullptr, kWriterStackSize + page, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return;
  // An overflow of the writer faults in the guard instead of writing over
  // whatever lies below.
  if (mprotect(base, page, PROT_NONE) != 0) {
    munmap(base, kWriterStackSize + page);
    return;
  }
  writerStack = static_cast<char*>(base) + page;
}

// Where the kernel only lets a process trace its descendants, we must name
// the writer as our tracer first, and it waits on the pipe until we have.
int WriteDumpFromWriter(const CrashFacts& facts) {
  int savedErrno = errno;
  int ready[2] = {-1, -1};
  bool synced = syscall(SYS_pipe2, ready, O_CLOEXEC) == 0;
  if (!synced) ready[0] = ready[1] = -1;
  int error = 0;
  pid_t writer = StartWriter(facts, ready[0], ready[1]);
  if (writer > 0) {
    if (synced) {
      prctl(PR_SET_PTRACER, writer, 0, 0, 0);
      RawWriteAll(ready[1], "x", 1);
    }
    int status = RawWaitChild(writer, kWriterTimeoutMs);
    if (status == -1) {
      syscall(SYS_kill, writer, SIGKILL);
      RawWaitChild(writer, 1000);
      error = ETIMEDOUT;
    } else {
      error = WIFEXITED(status) ? WEXITSTATUS(status) : EIO;
    }
    if (synced) prctl(PR_SET_PTRACER, 0, 0, 0, 0);
  } else {
    error = WriteDumpFile(facts);  // no writer possible: write from here
  }
  if (synced) {
    RawClose(ready[0]);
    RawClose(ready[1]);
  }
  errno = savedErrno;
  return error;
}
