#pragma once
// Where a report's files live, how they move, and the submission log.
#include <string>

// True when the variable exists and is not empty.
bool IsEnvSet(const char* name);
// The variable's value, empty when it is not set.
std::string GetEnv(const char* name);

// True when path names an existing regular file (following links).
bool IsRegularFile(const std::string& path);

// mkdir with mode 0700; an existing directory is accepted.
bool EnsureDirectory(const std::string& path);

// Writes contents to a temporary file beside path and renames it over path,
// so readers see either the old or the new file, never a truncated one.
bool WriteFileAtomically(const std::string& path, const std::string& contents);

// dumpPath with everything from its last "." replaced by suffix; empty when
// dumpPath has no ".".
std::string ReplaceExtension(const std::string& suffix);

// File name of dumpPath without its last extension; empty without ".".
std::string GetLocalId();

// The crash data directory for a product and vendor; empty when none can be
// named.
std::string ComposeSettingsPath(const std::string& product, const std::string& vendor);

// Renames, falling back to "/bin/mv" across file systems.
bool MoveFile(const std::string& source, const std::string& destination);

// Deletes dumpPath, extraPath, memoryReportPath and the report's retry record
// unless ORV_WRECKPOST_NO_DELETE_DUMP is set.
void DeleteReportFiles();

// Opens settingsPath/submit.log for appending as submitLog (close-on-exec).
void OpenSubmitLog();
// Closes submitLog; later lines vanish.
void CloseSubmitLog();

// "[" + local time "%c" + "] " + message, flushed.
void LogMessage(const std::string& message);
