#pragma once
// The process-wide run state. Written on the main thread before the dialog or
// the send worker starts and only read afterwards.
#include <json/json.h>

#include <fstream>
#include <ostream>
#include <string>

#include "core/string_table.h"

extern int programArgc;
extern char** programArgv;

extern bool autoSubmit;

extern StringTable localizedStrings;

extern std::string dumpPath;
extern std::string extraPath;
extern std::string memoryReportPath;
extern std::string settingsPath;
extern std::string eventsPath;
extern std::string pingPath;

// The report being sent: set before a send starts (the dialog may still edit
// the annotations until then) and only read by the send worker.
extern StringTable uploadFiles;        // form field name to file path
extern Json::Value reportAnnotations;  // an object, serialised as the "extra" part
extern std::string submissionUrl;

// The submission log; without a buffer (never opened, or not openable) every
// line written to it vanishes. OpenSubmitLog in report_files.h opens it.
extern std::ostream submitLog;

// Puts every value above back to its start state (tests run many runs in one
// process).
void ResetRunState();
