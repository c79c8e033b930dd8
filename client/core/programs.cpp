#include "core/programs.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/report_files.h"
#include "core/run_state.h"

// The directory of the running executable with a trailing "/", or empty.
static std::string ExecutableDirectory() {
    char buffer[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) return std::string();
    std::string path(buffer, static_cast<size_t>(length));
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    return path.substr(0, slash + 1);
}

static std::string ArgumentZero() {
    return programArgv && programArgc > 0 && programArgv[0] ? programArgv[0] : "";
}

std::string ProgramPath() {
    std::string self = ArgumentZero();
    // Started by name through PATH, argv[0] says nothing about where the
    // program lies; the kernel knows.
    if (self.find('/') != std::string::npos) return self;
    char buffer[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) return self;
    return std::string(buffer, static_cast<size_t>(length));
}

std::string ProgramDirectory() {
    std::string path = ProgramPath();
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string GetProgramPath(const std::string& name) {
    std::string self = ArgumentZero();
    size_t at = self.rfind("wreckpost");
    // A bare name would make execv look in the current directory, so only a
    // path is cut; started by name or through a link of another name, the
    // siblings still lie beside the real executable.
    if (at != std::string::npos && self.find('/') != std::string::npos)
        return self.substr(0, at) + name;
    std::string directory = ExecutableDirectory();
    if (!directory.empty()) return directory + name;
    return name;
}

bool RunProgram(const std::string& path, const std::vector<std::string>& args, bool wait) {
    // The argument array is built before fork: the child of a threaded
    // process should only exec or exit.
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        execv(path.c_str(), argv.data());
        _exit(1);
    }
    if (wait) {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    return true;
}

void RunStackSifter() {
    std::vector<std::string> args;
    if (IsEnvSet("ORV_WRECKPOST_DUMP_ALL_THREADS")) args.push_back("--full");
    args.push_back(dumpPath);
    RunProgram(GetProgramPath("stack-sifter"), args, true);
}

bool ExportAppFileSetting() {
    if (!IsEnvSet("ORV_WRECKPOST_RESTART_KEL_APP_FILE")) return true;
    std::string value = GetEnv("ORV_WRECKPOST_RESTART_KEL_APP_FILE");
    size_t size = value.size() + 14;
    // putenv keeps the text itself, so it stays allocated for the process.
    char* entry = static_cast<char*>(malloc(size));
    if (!entry) return false;
    snprintf(entry, size, "KEL_APP_FILE=%s", value.c_str());
    if (putenv(entry) != 0) {
        free(entry);
        return false;
    }
    return true;
}

std::vector<std::string> CollectRestartArguments() {
    std::vector<std::string> arguments;
    for (int index = 0;; ++index) {
        std::string name = "ORV_WRECKPOST_RESTART_ARG_" + std::to_string(index);
        if (!IsEnvSet(name.c_str())) break;
        arguments.push_back(GetEnv(name.c_str()));
    }
    return arguments;
}
