#pragma once
// Starting sibling programs and preparing the restart of the application.
#include <string>
#include <vector>

// The path wreckpost runs from: argv[0] when it names a path, else (started
// by name through PATH) the executable as /proc/self/exe names it.
std::string ProgramPath();
// The directory of ProgramPath(), without a trailing "/" ("." when unknown).
std::string ProgramDirectory();

// Path of a sibling program in wreckpost's own directory.
std::string GetProgramPath(const std::string& name);

// fork + execv(path, {path, args...}); waits when asked. False only when no
// child could be created.
bool RunProgram(const std::string& path, const std::vector<std::string>& args, bool wait);

// Runs stack-sifter on dumpPath and waits for it ("--full" first when
// ORV_WRECKPOST_DUMP_ALL_THREADS is set).
void RunStackSifter();

// Exports "KEL_APP_FILE=" + ORV_WRECKPOST_RESTART_KEL_APP_FILE when that is
// set. False only when the entry's memory could not be had.
bool ExportAppFileSetting();

// ORV_WRECKPOST_RESTART_ARG_0, _1, ... up to the first one not set.
std::vector<std::string> CollectRestartArguments();
