/*
 * Thin wrappers that make Linux system calls directly through syscall(), plus bounded text
 * building, for code running after a crash. Reads and writes retry on EINTR and loop until every
 * byte has moved. Memory is copied by the kernel, so a bad address fails the call. Child waits
 * poll against the monotonic clock. Text appends truncate instead of overflowing and keep a
 * terminator.
 */
#include "raw_io.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

int RawOpen(const char* path, int flags, int mode) {
  // O_CLOEXEC is always added, so these descriptors do not pass into a program started with exec.
  return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags | O_CLOEXEC, mode));
}

int RawOpenAt(int dir, const char* name, int flags, int mode) {
  return static_cast<int>(syscall(SYS_openat, dir, name, flags | O_CLOEXEC, mode));
}

bool RawRenameAt(int dir, const char* from, const char* to) {
  // Both names resolve against the same directory, so the rename stays within it.
  return syscall(SYS_renameat, dir, from, dir, to) == 0;
}

void RawUnlinkAt(int dir, const char* name) { syscall(SYS_unlinkat, dir, name, 0); }

void RawWriteIfReady(int fd, const char* text, size_t size) {
  // One write of at most PIPE_BUF bytes into a pipe with room does not
  // block; whatever does not fit is dropped.
  struct pollfd ready = {fd, POLLOUT, 0};
  if (syscall(SYS_poll, &ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0) return;
  // Capped at 4096, so a longer text sends only its first 4096 bytes; the result is ignored.
  syscall(SYS_write, fd, text, size < 4096 ? size : 4096);
}

int RawClose(int fd) { return static_cast<int>(syscall(SYS_close, fd)); }

bool RawWriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    long n = syscall(SYS_write, fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as failure, which ends the loop instead of spinning.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool RawPwriteAll(int fd, const void* data, size_t size, off_t offset) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    long n = syscall(SYS_pwrite64, fd, p, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    offset += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

ssize_t RawRead(int fd, void* data, size_t size) {
  for (;;) {
    long n = syscall(SYS_read, fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

bool RawCopyProcessMemory(pid_t pid, void* buffer, uint64_t address, size_t size) {
  // The kernel does the copy, so an unmapped or guard page gives EFAULT
  // instead of a second fault inside the crash handling.
  struct iovec local = {buffer, size};
  struct iovec remote = {reinterpret_cast<void*>(address), size};
  long n = syscall(SYS_process_vm_readv, pid, &local, 1, &remote, 1, 0);
  // A short copy, such as a range that runs into an unmapped page, is reported as failure even
  // when part of it was read.
  return n == static_cast<long>(size);
}

bool RawCopyMemory(void* buffer, uint64_t address, size_t size) {
  return RawCopyProcessMemory(RawGetPid(), buffer, address, size);
}

pid_t RawGetTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }
pid_t RawGetPid() { return static_cast<pid_t>(syscall(SYS_getpid)); }

size_t CStringLength(const char* s) {
  size_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

void TextAppendBytes(TextBuffer& text, const char* s, size_t n) {
  // One byte is kept for the terminator: capacity 8 holds at most 7 characters, and any further
  // input is cut off.
  for (size_t i = 0; i < n && text.length + 1 < text.capacity; ++i)
    text.data[text.length++] = s[i];
  if (text.capacity > 0) text.data[text.length] = '\0';
}

void TextAppend(TextBuffer& text, const char* s) { TextAppendBytes(text, s, CStringLength(s)); }

void TextAppendDecimal(TextBuffer& text, uint64_t value) {
  char digits[24];
  size_t n = 0;
  // The do-while makes 0 still yield the digit '0'. Digits come out lowest first and are reversed
  // below: 120 gives "021", then "120".
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  char out[24];
  for (size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  TextAppendBytes(text, out, n);
}

// The raw call also skips the C library's fork handlers, which take locks a
// crashed thread may be holding.
pid_t RawForkQuiet() { return static_cast<pid_t>(syscall(SYS_clone, 0, 0, 0, 0, 0)); }

int RawWaitChild(pid_t child, long timeoutMs) {
  // Polled: a child that hangs must not hang the crashed process with it.
  long deadline = RawMonotonicMs() + timeoutMs;
  for (;;) {
    int status = 0;
    long r = syscall(SYS_wait4, child, &status, __WALL | WNOHANG, nullptr);
    if (r == child) return status;
    if (r < 0 && errno != EINTR) return -1;
    if (RawMonotonicMs() >= deadline) return -1;
    // 200000 ns is a pause of 0.2 ms between polls.
    struct timespec pause = {0, 200000};
    syscall(SYS_nanosleep, &pause, nullptr);
  }
}

long RawMonotonicMs() {
  struct timespec now {};
  syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
  return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void RawExit(int status) {
  // exit_group ends every thread of the process; the loop only guards against a return.
  for (;;) syscall(SYS_exit_group, status);
}
