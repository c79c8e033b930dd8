#include "core/report_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>

#include <atomic>
#include <cctype>
#include <memory>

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

bool MoveFile(const std::string& source, const std::string& destination) {
    if (rename(source.c_str(), destination.c_str()) == 0) return true;
    if (errno != EXDEV) return false;

    // The arguments are prepared before vfork: the child may only exec or _exit.
    char* sourceCopy = strdup(source.c_str());
    char* destinationCopy = strdup(destination.c_str());
    if (!sourceCopy || !destinationCopy) {
        free(sourceCopy);
        free(destinationCopy);
        return false;
    }
    char mvName[] = "mv";
    char* argv[] = {mvName, sourceCopy, destinationCopy, nullptr};
    char* envp[] = {nullptr};
    pid_t child = vfork();
    if (child < 0) {
        free(sourceCopy);
        free(destinationCopy);
        return false;
    }
    if (child == 0) {
        execve("/bin/mv", argv, envp);
        _exit(255);
    }
    free(sourceCopy);
    free(destinationCopy);
    int status = 0;
    pid_t ended;
    do {
        ended = waitpid(child, &status, 0);
    } while (ended < 0 && errno == EINTR);
    // A failed copy can leave a partial destination: trust only a clean exit
    // together with a regular file at the destination.
    bool exitedCleanly = ended == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return exitedCleanly && IsRegularFile(destination);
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
    // Close-on-exec: stack-sifter, beaconer, /bin/mv and the restarted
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
