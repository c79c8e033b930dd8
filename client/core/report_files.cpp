#include "core/report_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>

#include <atomic>
#include <cctype>
#include <memory>

#include "core/report_lock.h"
#include "core/retry_record.h"
#include "core/run_state.h"

bool IsEnvSet(const char* name) {
    const char* value = getenv(name);
    return value && *value;
}

std::string GetEnv(const char* name) {
    const char* value = getenv(name);
    return value ? std::string(value) : std::string();
}

bool IsRegularFile(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool ReadRegularFile(const std::string& path, size_t maxBytes, std::string& contents) {
    contents.clear();
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat status;
    bool ok = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
              static_cast<unsigned long long>(status.st_size) <= maxBytes;
    char buffer[65536];
    while (ok) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        // A file that grows while it is read is held to the same bound.
        if (contents.size() + static_cast<size_t>(got) > maxBytes) ok = false;
        else contents.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    if (!ok) contents.clear();
    return ok;
}

bool EnsureDirectory(const std::string& path) {
    if (mkdir(path.c_str(), 0700) == 0) return true;
    if (errno != EEXIST) return false;
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates a new file beside path with a name no one else uses; -1 on failure.
// open() applies the umask itself, so the process umask is never touched
// (changing it, even briefly, would race with other threads).
static int CreateTemporaryBeside(const std::string& path, std::string& temporary) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary = path + ".tmp-" + std::to_string(getpid()) + "-" +
                    std::to_string(counter++);
        int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

bool WriteFileAtomically(const std::string& path, const std::string& contents) {
    // The temporary lies in the same directory, so the rename below never
    // crosses file systems and concurrent writers never share a file.
    std::string temporary;
    int fd = CreateTemporaryBeside(path, temporary);
    if (fd < 0) return false;
    const char* data = contents.data();
    size_t left = contents.size();
    bool ok = true;
    while (left > 0) {
        ssize_t written = write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
    // An existing target keeps its mode, as it would when rewritten in place:
    // a private event file must not become readable by others.
    struct stat existing;
    if (ok && stat(path.c_str(), &existing) == 0 && fchmod(fd, existing.st_mode & 07777) != 0) ok = false;
    if (close(fd) != 0) ok = false;
    if (ok && rename(temporary.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) unlink(temporary.c_str());
    return ok;
}

std::string ReplaceExtension(const std::string& suffix) {
    size_t dot = dumpPath.rfind('.');
    if (dot == std::string::npos) return std::string();
    return dumpPath.substr(0, dot) + suffix;
}

std::string GetLocalId() {
    size_t slash = dumpPath.rfind('/');
    std::string name = slash == std::string::npos ? dumpPath : dumpPath.substr(slash + 1);
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) return std::string();
    return name.substr(0, dot);
}

static std::string LowerCase(const std::string& text) {
    std::string result = text;
    for (char& c : result) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return result;
}

std::string ComposeSettingsPath(const std::string& product, const std::string& vendor) {
    if (IsEnvSet("ORV_WRECKPOST_DATA_DIRECTORY")) return GetEnv("ORV_WRECKPOST_DATA_DIRECTORY");
    if (!IsEnvSet("HOME")) return std::string();
    std::string path = GetEnv("HOME") + "/.";
    if (!vendor.empty()) path += LowerCase(vendor) + "/";
    path += LowerCase(product) + "/Crash Reports";
    return path;
}

// Writes all of data; false on any error (a full file system among them).
static bool WriteAll(int fd, const char* data, size_t left) {
    while (left > 0) {
        ssize_t written = write(fd, data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        left -= static_cast<size_t>(written);
    }
    return true;
}

static bool CopyContents(int from, int to) {
    char buffer[65536];
    for (;;) {
        ssize_t got = read(from, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        if (!WriteAll(to, buffer, static_cast<size_t>(got))) return false;
    }
}

static std::string DirectoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes a rename in directory durable before the source is removed.
static void SyncDirectory(const std::string& directory) {
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// The cross-device half of a move. With lock given (the report's lock, held
// on source), the copy is locked before it appears under its final name and
// that lock replaces *lock once the move is complete.
static bool CopyAcross(const std::string& source, const std::string& destination, int* lock) {
    int from = open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (from < 0) return false;
    struct stat status;
    if (fstat(from, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(from);
        return false;
    }
    std::string temporary;
    int to = CreateTemporaryBeside(destination, temporary);
    if (to < 0) {
        close(from);
        return false;
    }
    // Mode and times travel with the file: the prune orders reports by age.
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    bool ok = CopyContents(from, to) && fchmod(to, status.st_mode & 0777) == 0 &&
              futimens(to, times) == 0 && fsync(to) == 0;
    close(from);
    if (close(to) != 0) ok = false;
    int copyLock = -1;
    if (ok && lock) {
        copyLock = LockReport(temporary);
        ok = copyLock >= 0;
    }
    if (!ok || rename(temporary.c_str(), destination.c_str()) != 0) {
        unlink(temporary.c_str());
        UnlockReport(copyLock);
        return false;
    }
    SyncDirectory(DirectoryOf(destination));
    if (unlink(source.c_str()) != 0) {
        // A source that stays (a read-only file system) must not leave a
        // second copy of the report behind.
        unlink(destination.c_str());
        UnlockReport(copyLock);
        return false;
    }
    if (lock) {
        UnlockReport(*lock);
        *lock = copyLock;
    }
    return true;
}

static bool MoveWhole(const std::string& source, const std::string& destination, int* lock) {
    if (rename(source.c_str(), destination.c_str()) == 0) return true;
    if (errno != EXDEV) return false;
    return CopyAcross(source, destination, lock);
}

bool MoveFile(const std::string& source, const std::string& destination) {
    return MoveWhole(source, destination, nullptr);
}

static std::string BaseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The lock on the report this process moved; never released: it ends with
// the process, and with it the claim on the report.
static int reportLock = -1;

std::string MoveReportInto(const std::string& directory) {
    UnlockReport(reportLock);
    reportLock = -1;
    // Taken before anything moves: a rename keeps it on the file, so there is
    // no moment at which the report lies in the directory unlocked. Failing
    // here means another run is handling the same report.
    int lock = LockReport(extraPath);
    if (lock < 0) return "ErrorExtraFileMove";
    std::string newDumpPath = directory + "/" + BaseName(dumpPath);
    if (!MoveWhole(dumpPath, newDumpPath, nullptr)) {
        UnlockReport(lock);
        return "ErrorDumpFileMove";
    }
    std::string newExtraPath = directory + "/" + BaseName(extraPath);
    if (!MoveWhole(extraPath, newExtraPath, &lock)) {
        // The pair moves together: the minidump goes back beside its
        // annotation file, where a later run can still find the whole report.
        MoveWhole(newDumpPath, dumpPath, nullptr);
        UnlockReport(lock);
        return "ErrorExtraFileMove";
    }
    std::string newMemoryReportPath;
    if (!memoryReportPath.empty()) {
        newMemoryReportPath = directory + "/" + BaseName(memoryReportPath);
        if (!MoveWhole(memoryReportPath, newMemoryReportPath, nullptr)) {
            unlink(memoryReportPath.c_str());
            newMemoryReportPath.clear();
        }
    }
    dumpPath = newDumpPath;
    extraPath = newExtraPath;
    memoryReportPath = newMemoryReportPath;
    reportLock = lock;
    return std::string();
}

void DeleteReportFiles() {
    if (IsEnvSet("ORV_WRECKPOST_NO_DELETE_DUMP")) return;
    if (!dumpPath.empty()) unlink(dumpPath.c_str());
    if (!extraPath.empty()) unlink(extraPath.c_str());
    if (!memoryReportPath.empty()) unlink(memoryReportPath.c_str());
    // Last: a run killed before this leaves no report behind it, only the
    // record, which no listing counts.
    std::string retryRecord = RetryRecordPath(dumpPath);
    if (!retryRecord.empty()) unlink(retryRecord.c_str());
}

// Owns the descriptor behind submitLog.
static std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> submitLogBuffer;

void OpenSubmitLog() {
    CloseSubmitLog();
    // Close-on-exec: stack-sifter, beaconer and the restarted
    // application would otherwise inherit a writable descriptor of the log,
    // the application for its whole life.
    int fd = open((settingsPath + "/submit.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    submitLogBuffer.reset(new __gnu_cxx::stdio_filebuf<char>(fd, std::ios::out | std::ios::app));
    if (!submitLogBuffer->is_open()) {
        submitLogBuffer.reset();
        close(fd);
        return;
    }
    submitLog.rdbuf(submitLogBuffer.get());
}

void CloseSubmitLog() {
    submitLog.rdbuf(nullptr);
    submitLogBuffer.reset();
}

void LogMessage(const std::string& message) {
    if (!submitLog.rdbuf()) return;
    time_t now = time(nullptr);
    struct tm local;
    char timeText[63];
    timeText[0] = '\0';
    if (!localtime_r(&now, &local) || strftime(timeText, sizeof timeText, "%c", &local) == 0)
        timeText[0] = '\0';
    submitLog << "[" << timeText << "] " << message << "\n";
    submitLog.flush();
}
