#include "report_client.h"

#include "installed_client.h"
#include "raw_io.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

const char kRestartPrefix[] = "ORV_WRECKPOST_RESTART_ARG_";
const char kAutoSubmit[] = "ORV_WRECKPOST_AUTO_SUBMIT=";

std::string clientPath;
std::vector<std::string> added;
std::vector<char*> addedPointers;
bool waitForClient = false;
constexpr long kClientWaitMs = 60000;
// The environment is gathered at the crash (the application may have
// changed it since wh_install) into fixed room.
constexpr size_t kMaxEnvironment = 4096;
char* environment[kMaxEnvironment + 1];

bool StartsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

bool Executable(const std::string& path) { return !path.empty() && access(path.c_str(), X_OK) == 0; }

std::string Directory(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string LowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

const char* Variable(const char* name) {
  const char* value = getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// What the client needs in the child before execve: none of the
// application's descriptors (a listening socket, a supervisor's pipe) but
// standard output and error, /dev/null for input, and the resource limits
// raised to their hard values (a tight address space would stop it loading
// its libraries). Raw calls only.
void PrepareClientProcess() {
  if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
    struct rlimit files {};
    long top = syscall(SYS_getrlimit, RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536 ? static_cast<long>(files.rlim_cur) : 65536;
    for (long fd = 3; fd < top; ++fd) syscall(SYS_close, fd);
  }
  int null = RawOpen("/dev/null", O_RDONLY, 0);
  if (null >= 0 && null != 0) {
    syscall(SYS_dup2, null, 0);
    RawClose(null);
  }
  for (int resource : {RLIMIT_AS, RLIMIT_DATA, RLIMIT_STACK, RLIMIT_CORE}) {
    struct rlimit limit {};
    if (syscall(SYS_getrlimit, resource, &limit) != 0) continue;
    limit.rlim_cur = limit.rlim_max;
    syscall(SYS_setrlimit, resource, &limit);
  }
}

void UnblockAll() {
  sigset_t none;
  sigemptyset(&none);
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof(long));
}

}  // namespace

std::string FindReportClient() {
  // Linked statically, the library is the program itself: the client then
  // lies where the archive was installed (recorded in it at installation),
  // else beside the program.
  std::vector<std::string> candidates;
  Dl_info info{};
  char resolved[PATH_MAX];
  if (dladdr(reinterpret_cast<void*>(&FindReportClient), &info) != 0 && info.dli_fname != nullptr &&
      realpath(info.dli_fname, resolved) != nullptr) {
    std::string here = Directory(resolved);
    candidates = {here + "/../bin/wreckpost", here + "/wreckpost"};
  }
  if (wh_internal_installed_client() != nullptr && *wh_internal_installed_client() != '\0') candidates.push_back(wh_internal_installed_client());
  if (realpath("/proc/self/exe", resolved) != nullptr) {
    std::string here = Directory(resolved);
    candidates.push_back(here + "/../bin/wreckpost");
    candidates.push_back(here + "/wreckpost");
  }
  for (const std::string& candidate : candidates)
    if (Executable(candidate)) return candidate;
  const char* path = Variable("PATH");
  std::string list = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  for (size_t start = 0; start <= list.size();) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string dir = list.substr(start, end - start);
    if (!dir.empty() && Executable(dir + "/wreckpost")) return dir + "/wreckpost";
    start = end + 1;
  }
  return "";
}

std::string CrashDataDirectory(const std::string& product, const std::string& vendor) {
  if (const char* data = Variable("ORV_WRECKPOST_DATA_DIRECTORY")) return data;
  const char* home = Variable("HOME");
  if (home == nullptr) return "";
  std::string path = std::string(home) + "/.";
  if (!vendor.empty()) path += LowerCase(vendor) + "/";
  return path + LowerCase(product) + "/Crash Reports";
}

bool StartDetached(const std::vector<std::string>& argv) {
  if (argv.empty() || !Executable(argv[0])) return false;
  std::vector<char*> pointers;
  for (const std::string& a : argv) pointers.push_back(const_cast<char*>(a.c_str()));
  pointers.push_back(nullptr);
  // The middle process is quiet (no SIGCHLD) and reaped here at once; the
  // client it leaves behind belongs to the system from then on. Raw calls
  // only between the two forks: the C library's state is not ours there.
  pid_t middle = RawForkQuiet();
  if (middle < 0) return false;
  if (middle == 0) {
    UnblockAll();
    PrepareClientProcess();
    long client = syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (client == 0) {
      syscall(SYS_setsid);
      syscall(SYS_execve, pointers[0], pointers.data(), environ);
      RawExit(127);
    }
    RawExit(client > 0 ? 0 : 1);
  }
  int status = RawWaitChild(middle, 10000);
  return status == 0;
}

void PrepareReportClient(const std::string& path, const std::vector<std::string>& addedEnvironment, bool wait) {
  clientPath = path;
  added = addedEnvironment;
  addedPointers.clear();
  for (std::string& s : added) addedPointers.push_back(s.data());
  waitForClient = wait;
}

bool StartReportClient(const char* dumpPath) {
  if (clientPath.empty() || access(clientPath.c_str(), X_OK) != 0) return false;
  // The restart vector is the application's to give: stale entries from
  // its own environment would be appended to it.
  size_t count = 0;
  bool ownAutoSubmit = false;
  for (char* entry : addedPointers) ownAutoSubmit = ownAutoSubmit || StartsWith(entry, kAutoSubmit);
  for (char** e = environ; e != nullptr && *e != nullptr && count < kMaxEnvironment - addedPointers.size(); ++e)
    if (!StartsWith(*e, kRestartPrefix) && !(ownAutoSubmit && StartsWith(*e, kAutoSubmit))) environment[count++] = *e;
  for (char* entry : addedPointers) environment[count++] = entry;
  environment[count] = nullptr;
  char* argv[] = {const_cast<char*>(clientPath.c_str()), const_cast<char*>(dumpPath), nullptr};

  pid_t child = RawForkQuiet();
  if (child < 0) return false;
  if (child == 0) {
    // The handler's blocked signals would otherwise survive the exec.
    UnblockAll();
    PrepareClientProcess();
    syscall(SYS_execve, argv[0], argv, environment);
    RawExit(127);
  }
  // Asked for: as long as the client (and its dialog) takes, but never
  // for good; a client still running then is left to finish on its own.
  if (waitForClient) RawWaitChild(child, kClientWaitMs);
  return true;
}
