/*
 * Runs a program in a child process under CPU, memory, core-file and wall-clock limits and
 * collects what it prints. RunLimited builds the argument and environment arrays and the rlimits
 * before fork; the child only redirects stdout and stderr into two pipes, closes every other
 * descriptor, applies the limits and execs. The parent drains both pipes until they close, the
 * deadline passes or stdout grows past its cap, killing the child in the latter two cases. It then
 * reaps the child and reports either ok with the output, or a one-line reason with the output
 * cleared.
 */
#include "limited_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace wreckyard {

namespace {

// A monotonic clock, so changes to the wall clock cannot move the deadline.
int64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Trailing newlines are dropped first so that text ending in a newline still yields its last
// message: "a\nboom\n" gives "boom".
std::string LastLine(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  size_t newline = text.rfind('\n');
  return newline == std::string::npos ? text : text.substr(newline + 1);
}

// Reads both pipes until they close or the deadline passes.
bool Drain(int out_fd, int err_fd, int64_t deadline_ms, size_t max_output, std::string* out, std::string* err,
           bool* too_much) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_fds = 2;
  char buffer[65536];
  while (open_fds > 0) {
    int64_t left = deadline_ms - NowMs();
    if (left <= 0) return false;
    // The wait is capped at one second, which also keeps the millisecond count within int.
    int ready = poll(fds, 2, static_cast<int>(left > 1000 ? 1000 : left));
    if (ready < 0 && errno != EINTR) return false;
    for (pollfd& fd : fds) {
      // A hang-up or an error still leads to a read, whose zero or failed result marks that pipe
      // closed.
      if (fd.fd < 0 || !(fd.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = read(fd.fd, buffer, sizeof buffer);
      if (got > 0) {
        std::string* target = fd.fd == out_fd ? out : err;
        target->append(buffer, static_cast<size_t>(got));
        // stderr is trimmed to its last 65536 bytes; only its tail is used afterwards.
        if (fd.fd == err_fd && err->size() > 65536) err->erase(0, err->size() - 65536);
        // Returns true with *too_much set, so the caller can tell too much output from a timeout.
        if (out->size() > max_output) {
          *too_much = true;
          return true;
        }
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        // poll ignores entries with a negative descriptor.
        fd.fd = -1;
        --open_fds;
      }
    }
  }
  return true;
}

}  // namespace

ChildResult RunLimited(const std::vector<std::string>& argv, const ChildLimits& limits) {
  ChildResult result;
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps these pipes out of other children; dup2 in the child makes copies without the
  // flag, so descriptors 1 and 2 survive exec.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    result.reason = std::string("cannot start the walk: ") + strerror(errno);
    return result;
  }
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    result.reason = std::string("cannot start the walk: ") + strerror(errno);
    return result;
  }
  // Everything the child needs is made before fork: a threaded parent's
  // child may only call async-signal-safe functions.
  std::vector<char*> args;
  // The const_cast only fits execve's signature; the strings are not written to.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer reserves far more address space than any limit allows;
  // its own resident-memory limit stands in for the address-space one.
  std::string asan = std::string("ASAN_OPTIONS=") + (getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "") +
                     ":hard_rss_limit_mb=" + std::to_string(limits.memory_mib) + ":detect_leaks=0:abort_on_error=0";
  std::vector<char*> env;
  // Any ASAN_OPTIONS already set is dropped and replaced by the combined string, whose appended
  // options come after the inherited ones.
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, "ASAN_OPTIONS=", 13) != 0) env.push_back(*e);
  env.push_back(const_cast<char*>(asan.c_str()));
  env.push_back(nullptr);
  char** child_env = env.data();
  bool limit_address_space = false;
#else
  char** child_env = environ;
  bool limit_address_space = true;
#endif
  // The soft limit sends SIGXCPU at cpu_seconds and the hard one a SIGKILL one second later; the
  // CPU branch below reports both.
  rlimit cpu{static_cast<rlim_t>(limits.cpu_seconds), static_cast<rlim_t>(limits.cpu_seconds + 1)};
  // MiB to bytes: 512 << 20 is 536870912.
  rlim_t bytes = static_cast<rlim_t>(limits.memory_mib) << 20;
  rlimit memory{bytes, bytes};
  rlimit no_core{0, 0};

  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // Nothing of the server's (its sockets, the database, other walks'
    // pipes, the data directory's lock) reaches the walk; and the walk dies
    // with the thread that waits for it.
    close_range(3, ~0U, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // In its own process group, the child does not receive signals sent to the server's group.
    setpgid(0, 0);
    // Walking is background work: a busy machine serves uploads first.
    setpriority(PRIO_PROCESS, 0, 10);
    setrlimit(RLIMIT_CPU, &cpu);
    setrlimit(RLIMIT_CORE, &no_core);
    if (limit_address_space) setrlimit(RLIMIT_AS, &memory);
    execve(args[0], args.data(), child_env);
    // Reached only when execve fails; the exit status of 127 is then reported below as a failure
    // with that status, or as the last stderr line.
    _exit(127);
  }
  // The parent closes its write ends, so its reads see end of file once the child has exited.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    result.reason = std::string("cannot start the walk: ") + strerror(errno);
    return result;
  }
  std::string errors;
  bool too_much = false;
  bool in_time = Drain(out_pipe[0], err_pipe[0], NowMs() + limits.timeout_seconds * 1000, limits.max_output_bytes,
                       &result.output, &errors, &too_much);
  // A killed child is still reaped by waitpid below.
  if (!in_time || too_much) kill(pid, SIGKILL);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}

  std::string said = LastLine(errors);
  bool out_of_memory = errors.find("out of memory") != std::string::npos ||
                       errors.find("rss limit exhausted") != std::string::npos;
  if (!in_time) {
    result.reason = "the walk took longer than " + std::to_string(limits.timeout_seconds) + " s";
  } else if (too_much) {
    result.reason = "the walk wrote more than " + std::to_string(limits.max_output_bytes) + " bytes";
  } else if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGXCPU || WTERMSIG(status) == SIGKILL)) {
    result.reason = "the walk used more than " + std::to_string(limits.cpu_seconds) + " s of CPU time";
  } else if (out_of_memory || (WIFEXITED(status) && WEXITSTATUS(status) == 3)) {
    result.reason = "the walk ran out of memory (limit " + std::to_string(limits.memory_mib) + " MiB)";
  } else if (WIFSIGNALED(status)) {
    result.reason = std::string("the walk died of ") + strsignal(WTERMSIG(status));
    if (!said.empty()) result.reason += " (" + said + ")";
  } else if (WEXITSTATUS(status) != 0) {
    // A failing child's last stderr line becomes the reason: exit status 2 with stderr "bad
    // dump\n" gives "bad dump".
    result.reason = said.empty() ? "the walk failed with status " + std::to_string(WEXITSTATUS(status)) : said;
  } else {
    result.ok = true;
  }
  // No output is returned from a failed walk, even if part of it was read.
  if (!result.ok) result.output.clear();
  return result;
}

}  // namespace wreckyard
