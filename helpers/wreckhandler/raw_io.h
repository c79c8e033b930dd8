// Descriptor I/O and formatting usable inside a signal handler and in the
// dump-writing child: raw system calls only, no allocation, no stdio, no
// locks, and no sanitizer interceptors that could trip over poisoned memory.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

int RawOpen(const char* path, int flags, int mode);
// The same relative to a directory descriptor.
int RawOpenAt(int dir, const char* name, int flags, int mode);
bool RawRenameAt(int dir, const char* from, const char* to);
void RawUnlinkAt(int dir, const char* name);
// Writes text to fd only if that cannot block (a pipe nobody reads, a
// stopped terminal): messages must never hold up the crash path.
void RawWriteIfReady(int fd, const char* text, size_t size);
int RawClose(int fd);
bool RawWriteAll(int fd, const void* data, size_t size);
bool RawPwriteAll(int fd, const void* data, size_t size, off_t offset);
ssize_t RawRead(int fd, void* data, size_t size);
// Copies size bytes of this process's memory at address into buffer; false
// (instead of a fault) when any part is unmapped.
bool RawCopyMemory(void* buffer, uint64_t address, size_t size);
// The same from another process (one we may trace).
bool RawCopyProcessMemory(pid_t pid, void* buffer, uint64_t address, size_t size);
pid_t RawGetTid();
pid_t RawGetPid();
// A child process whose end sends no signal: the application's SIGCHLD
// handler never hears of it and its wait(-1) cannot reap it. 0 in the
// child, -1 on failure.
pid_t RawForkQuiet();
// Waits for such a child at most timeoutMs; its wait status, or -1 when it
// is still running then (or cannot be waited for).
int RawWaitChild(pid_t child, long timeoutMs);
// Milliseconds of the monotonic clock: limits in the crash path are kept by
// the clock, not by counting sleeps, which a loaded machine stretches.
long RawMonotonicMs();
// Ends the calling process. Deliberately not declared noreturn: sanitizer
// builds clean up the stack before a noreturn call, and that clean-up
// allocates, which a process started at a crash must never do (another
// thread may have held the allocator's lock, and the dump writer shares
// the crashed process's allocator).
void RawExit(int status);

// Fixed-capacity text builder over a caller's buffer; silently truncates.
struct TextBuffer {
  char* data;
  size_t capacity;
  size_t length;
};
void TextAppend(TextBuffer& text, const char* s);
void TextAppendBytes(TextBuffer& text, const char* s, size_t n);
void TextAppendDecimal(TextBuffer& text, uint64_t value);
size_t CStringLength(const char* s);
