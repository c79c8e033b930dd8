#include "core/report_files.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>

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

bool WriteFileAtomically(const std::string& path, const std::string& contents) {
    // mkstemp gives a unique name in the same directory, so the rename below
    // never crosses file systems and concurrent writers never share a file.
    std::string temporary = path + ".XXXXXX";
    int fd = mkstemp(&temporary[0]);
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
    // mkstemp creates 0600; keep the mode an ordinary file written here gets.
    mode_t mask = umask(0);
    umask(mask);
    if (ok && fchmod(fd, 0666 & ~mask) != 0) ok = false;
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
}

void OpenSubmitLog() {
    if (submitLog.is_open()) submitLog.close();
    submitLog.clear();
    submitLog.open(settingsPath + "/submit.log", std::ios::out | std::ios::app);
}

void LogMessage(const std::string& message) {
    if (!submitLog.is_open()) return;
    time_t now = time(nullptr);
    struct tm local;
    char timeText[63];
    timeText[0] = '\0';
    if (!localtime_r(&now, &local) || strftime(timeText, sizeof timeText, "%c", &local) == 0)
        timeText[0] = '\0';
    submitLog << "[" << timeText << "] " << message << "\n";
    submitLog.flush();
}
