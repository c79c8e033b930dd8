#include "stack_traces_json.h"

#include "stack_walker.h"

#include <cinttypes>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t kPlatformLinux = 0x8201;

// Addresses as hex text ("0x" and lower-case digits without leading
// zeros): 64-bit values do not survive JSON numbers. By hand rather than
// through snprintf, three times for every frame of every thread.
std::string HexAddress(uint64_t value) {
  static const char digits[] = "0123456789abcdef";
  char buf[18];
  char* p = buf + sizeof buf;
  do {
    *--p = digits[value & 15];
    value >>= 4;
  } while (value != 0);
  *--p = 'x';
  *--p = '0';
  return std::string(p, buf + sizeof buf);
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Linux dumps record the signal number as the exception code.
std::string CrashReason(const Minidump& dump) {
  static const char* const names[] = {
      nullptr,   "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",    "SIGTRAP", "SIGABRT",  "SIGBUS",
      "SIGFPE",  "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",   "SIGPIPE", "SIGALRM",  "SIGTERM",
      "SIGSTKFLT", "SIGCHLD", "SIGCONT", "SIGSTOP", "SIGTSTP",   "SIGTTIN", "SIGTTOU",  "SIGURG",
      "SIGXCPU", "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH",  "SIGIO",   "SIGPWR",   "SIGSYS"};
  bool linux = !dump.hasSystemInfo || dump.platformId == kPlatformLinux;
  if (linux && dump.exceptionCode > 0 && dump.exceptionCode < sizeof names / sizeof names[0])
    return names[dump.exceptionCode];
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08" PRIx32, dump.exceptionCode);
  return buf;
}

// stack: room for the thread's stack memory, reused from thread to thread.
Json::Value ThreadFrames(const Minidump& dump, const DumpThread& thread, int index, bool crashed,
                         const ModuleHelp& help, std::vector<uint8_t>& stack) {
  // Names and found_by words as static strings: with every thread of a
  // large process, copying them for each frame is a good part of the run.
  using Key = Json::StaticString;
  Json::Value out(Json::objectValue);
  out[Key("index")] = index;
  out[Key("thread_id")] = thread.id;
  Json::Value frames(Json::arrayValue);
  // The crashing thread's registers at the fault come with the exception.
  bool haveContext = crashed && dump.hasExceptionContext ? true : thread.hasContext;
  const CpuContext& context = crashed && dump.hasExceptionContext ? dump.exceptionContext : thread.context;
  if (haveContext) {
    MemoryBlock memory = StackMemoryFor(dump, thread, context, stack);
    for (const StackFrame& frame : WalkStack(dump, context, memory, help.code, help.cfi)) {
      Json::Value f(Json::objectValue);
      f[Key("ip")] = HexAddress(frame.ip);
      int module = ModuleIndexFor(dump, frame.ip);
      if (module >= 0) {
        f[Key("module_index")] = module;
        f[Key("module_offset")] = HexAddress(frame.ip - dump.modules[static_cast<size_t>(module)].base);
      }
      std::string name;
      uint64_t start = 0;
      if (help.symbol && help.symbol(LookupAddress(frame), name, start) && !name.empty()) {
        f[Key("function")] = std::move(name);
        f[Key("function_offset")] = HexAddress(frame.ip - start);
      }
      f[Key("found_by")] = Key(FoundByName(frame.how));
      frames.append(std::move(f));
    }
  }
  out[Key("frames")] = std::move(frames);
  return out;
}

}  // namespace

Json::Value StackTracesError(const std::string& status) {
  Json::Value out(Json::objectValue);
  out["status"] = status;
  return out;
}

Json::Value BuildStackTraces(const Minidump& dump, bool allThreads, const ModuleHelp& help) {
  Json::Value out(Json::objectValue);
  out["status"] = dump.status;
  if (dump.problems.size() > 1) {
    Json::Value problems(Json::arrayValue);
    for (const std::string& p : dump.problems) problems.append(p);
    out["problems"] = std::move(problems);
  }
  int crashing = CrashingThreadIndex(dump);
  if (dump.hasException) {
    Json::Value crash(Json::objectValue);
    crash["reason"] = CrashReason(dump);
    crash["address"] = HexAddress(dump.exceptionAddress);
    crash["crashing_thread"] = crashing;
    out["crash_info"] = std::move(crash);
  }
  Json::Value threads(Json::arrayValue);
  // An unknown CPU's registers cannot be walked.
  bool walkable = !dump.hasSystemInfo || dump.cpuArchitecture == kCpuAmd64;
  std::vector<uint8_t> stack;
  for (size_t i = 0; walkable && i < dump.threads.size(); ++i) {
    bool crashed = static_cast<int>(i) == crashing;
    if (allThreads || crashed)
      threads.append(ThreadFrames(dump, dump.threads[i], static_cast<int>(i), crashed, help, stack));
  }
  // After the walk: only then is it known which debug files were used.
  Json::Value modules(Json::arrayValue);
  for (size_t i = 0; i < dump.modules.size(); ++i) {
    const DumpModule& m = dump.modules[i];
    Json::Value module(Json::objectValue);
    module["base_address"] = HexAddress(m.base);
    module["end_address"] = HexAddress(m.base + m.size);
    module["filename"] = BaseName(m.path);
    module["code_id"] = m.codeId;
    std::string debug = help.debugFile ? help.debugFile(i) : "";
    if (!debug.empty()) module["debug_file"] = debug;
    modules.append(std::move(module));
  }
  // Moved, not copied: with every thread of a large process the traces are
  // most of the run's work.
  out["modules"] = std::move(modules);
  out["threads"] = std::move(threads);
  return out;
}
