/*
 * Prepares and writes one crash report's files in a dump directory held open from installation.
 * PrepareCrashFiles opens the directory, draws a secret and fills spare descriptors on /dev/null.
 * At a crash, NameReport builds a UUID-form id and every name and path from it. WriteDumpFile and
 * WriteExtraFile then create dot-prefixed ".part" files, and PublishReport renames them to their
 * final names or DiscardReport unlinks them. All names live in fixed static buffers shared by
 * these calls, so NameReport must run before any of them.
 */
#include "crash_files.h"

#include "annotation_text.h"
#include "raw_io.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Enough for the crash path's own descriptors at once: the writer's
// synchronisation pipe, the dump, the maps and the thread list in the
// writer, the annotation and event files, the client's /dev/null.
constexpr int kSpareCount = 8;
// -1 marks an empty slot: FreeSpareDescriptors resets slots to -1, so TakeSpareDescriptors reopens
// only those.
int spares[kSpareCount] = {-1, -1, -1, -1, -1, -1, -1, -1};
// Creations, renames and unlinks go through this descriptor, so they land in the directory held
// rather than whatever the path names now.
int dumpDirFd = -1;
std::string dumpDir;

char reportId[40];
char dumpName[64], extraName[64], dumpTemp[64], extraTemp[64];
char dumpPath[PATH_MAX], extraPath[PATH_MAX], eventPath[PATH_MAX];
// O_EXCL makes creation fail with EEXIST when the name already exists, so an existing file is
// never overwritten.
constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;

// Without the entropy call at the crash, ids come from a secret drawn at
// installation, mixed with a counter and the clock: never guessable from
// outside, never the same twice.
uint64_t secret[2];
uint64_t counter;

// Xor-shifts and odd multiplications spread each input bit over all 64 output bits.
uint64_t Mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// With suffix ".dmp" and temporary set, this gives "." + 36-character id + ".dmp.part", 46
// characters, well inside the 64-byte buffer.
void Name(char* out, const char* suffix, bool temporary) {
  TextBuffer text{out, 64, 0};
  if (temporary) TextAppend(text, ".");
  TextAppend(text, reportId);
  TextAppend(text, suffix);
  if (temporary) TextAppend(text, ".part");
}

bool FullPath(char* out, const char* name) {
  TextBuffer text{out, PATH_MAX, 0};
  TextAppend(text, dumpDir.c_str());
  TextAppend(text, "/");
  TextAppend(text, name);
  // False when the joined path plus its terminator reaches PATH_MAX, which NameReport reports as
  // paths that do not fit.
  return text.length + 1 < PATH_MAX;
}

// EIO stands in when the failing call left errno at 0; WriteTemporary clears errno before writing
// for this reason.
int Error() { return errno != 0 ? errno : EIO; }

}  // namespace

int PrepareCrashFiles(const std::string& dir) {
  ReleaseCrashFiles();
  dumpDir = dir;
  dumpDirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dumpDirFd < 0) return errno;
  if (getentropy(secret, sizeof secret) != 0) {
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0 && read(fd, secret, sizeof secret) == static_cast<ssize_t>(sizeof secret);
    if (fd >= 0) close(fd);
    if (!ok) return EIO;
  }
  TakeSpareDescriptors();
  return 0;
}

void ReleaseCrashFiles() {
  FreeSpareDescriptors();
  if (dumpDirFd >= 0) close(dumpDirFd);
  dumpDirFd = -1;
}

void FreeSpareDescriptors() {
  for (int& fd : spares)
    if (fd >= 0) RawClose(fd), fd = -1;
}

void TakeSpareDescriptors() {
  for (int& fd : spares)
    if (fd < 0) fd = RawOpen("/dev/null", O_RDONLY, 0);
}

void FollowDumpDirectory() {
  // The directory held since installation was removed (a cleaner, or the
  // application making it anew): the path's directory now, if any.
  struct stat held {};
  if (syscall(SYS_fstat, dumpDirFd, &held) != 0 || held.st_nlink > 0) return;
  // The new directory is opened before the held one is closed, so a failed open keeps the old
  // descriptor.
  int fd = RawOpen(dumpDir.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return;
  RawClose(dumpDirFd);
  dumpDirFd = fd;
}

bool NameReport() {
  unsigned char b[16];
  // GRND_NONBLOCK returns at once instead of waiting on an unready entropy pool; any short result
  // falls back to the mixed secret.
  if (syscall(SYS_getrandom, b, sizeof b, GRND_NONBLOCK) != static_cast<long>(sizeof b)) {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t n = __atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED);
    uint64_t low = Mix(secret[0] ^ Mix(n ^ static_cast<uint64_t>(ts.tv_nsec) << 20 ^ static_cast<uint64_t>(RawGetTid())));
    uint64_t high = Mix(secret[1] ^ Mix(low ^ static_cast<uint64_t>(ts.tv_sec)));
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(low >> (8 * i)), b[8 + i] = static_cast<unsigned char>(high >> (8 * i));
  }
  // These set the version-4 and variant bits of a random UUID.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char hex[] = "0123456789abcdef";
  size_t n = 0;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 form: 36 characters and a terminator
    // in the 40-byte buffer.
    if (i == 4 || i == 6 || i == 8 || i == 10) reportId[n++] = '-';
    reportId[n++] = hex[b[i] >> 4];
    reportId[n++] = hex[b[i] & 15];
  }
  reportId[n] = '\0';
  Name(dumpName, ".dmp", false);
  Name(extraName, ".extra", false);
  Name(dumpTemp, ".dmp", true);
  Name(extraTemp, ".extra", true);
  return FullPath(dumpPath, dumpName) && FullPath(extraPath, extraName);
}

const char* ReportId() { return reportId; }
const char* DumpPath() { return dumpPath; }
const char* ExtraPath() { return extraPath; }

namespace {

template <typename Write>
int WriteTemporary(const char* name, Write write) {
  int fd = RawOpenAt(dumpDirFd, name, kCreate, 0600);
  if (fd < 0) return Error();
  errno = 0;
  int error = write(fd) ? 0 : Error();
  RawClose(fd);
  return error;
}

}  // namespace

int WriteDumpFile(const CrashFacts& facts) {
  return WriteTemporary(dumpTemp, [&facts](int fd) { return WriteMinidump(fd, facts); });
}

int WriteExtraFile(uint64_t crashTime) {
  return WriteTemporary(extraTemp, [crashTime](int fd) { return WriteAnnotationFile(fd, crashTime); });
}

int PublishReport() {
  // Renaming the annotation file first means an interrupted publish leaves at most an .extra
  // without its .dmp.
  if (!RawRenameAt(dumpDirFd, extraTemp, extraName)) return Error();
  if (!RawRenameAt(dumpDirFd, dumpTemp, dumpName)) return Error();
  return 0;
}

void DiscardReport() {
  // Unlinks both temporary and final names; a name never written just fails to unlink.
  for (const char* name : {dumpTemp, extraTemp, dumpName, extraName}) RawUnlinkAt(dumpDirFd, name);
}

void WriteEventFile(const char* eventsDir, uint64_t crashTime) {
  TextBuffer path{eventPath, sizeof eventPath, 0};
  TextAppend(path, eventsDir);
  TextAppend(path, "/");
  TextAppend(path, reportId);
  // The events path is opened as given, not relative to dumpDirFd; if it exists the event is
  // skipped.
  int fd = RawOpen(eventPath, kCreate, 0600);
  if (fd < 0) return;
  char text[128];
  TextBuffer content{text, sizeof text, 0};
  TextAppend(content, "crash.main.3\ncrash\n");
  TextAppendDecimal(content, crashTime);
  TextAppend(content, "\n{\"ProcessType\":\"main\"}\n");
  RawWriteAll(fd, text, content.length);
  RawClose(fd);
}
