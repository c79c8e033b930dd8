/*
 * Defines the process-wide run state declared in run_state.h and puts it back to its start values
 * between test runs.
 */
#include "core/run_state.h"

#include "core/report_files.h"

int programArgc = 0;
char** programArgv = nullptr;

bool autoSubmit = false;

StringTable localizedStrings;

std::string dumpPath;
std::string extraPath;
std::string memoryReportPath;
std::string settingsPath;
std::string eventsPath;
std::string pingPath;

StringTable uploadFiles;
// Starts as an empty object rather than null; ResetRunState restores the same type.
Json::Value reportAnnotations(Json::objectValue);
std::string submissionUrl;

// Built with a null buffer, so writes set badbit and are discarded until the stream is given a
// buffer.
std::ostream submitLog(nullptr);

void ResetRunState() {
    programArgc = 0;
    programArgv = nullptr;
    autoSubmit = false;
    localizedStrings.clear();
    dumpPath.clear();
    extraPath.clear();
    memoryReportPath.clear();
    settingsPath.clear();
    eventsPath.clear();
    pingPath.clear();
    uploadFiles.clear();
    reportAnnotations = Json::Value(Json::objectValue);
    submissionUrl.clear();
    CloseSubmitLog();
}
