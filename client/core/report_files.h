#pragma once
// Where a report's files live, how they move, and the submission log.
#include <cstddef>
#include <string>

// True when the variable exists and is not empty.
bool IsEnvSet(const char* name);
// The variable's value, empty when it is not set.
std::string GetEnv(const char* name);

// True when path names an existing regular file (following links).
bool IsRegularFile(const std::string& path);

// Reads a regular file of at most maxBytes whole into contents. False for a
// missing, unreadable or larger file and for anything else (a FIFO or a
// device is turned away without blocking).
bool ReadRegularFile(const std::string& path, size_t maxBytes, std::string& contents);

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

// Moves one regular file whole or not at all. Across file systems: a copy to
// a temporary name beside the destination, fsync, rename, then removal of
// the source; on any failure the copy is withdrawn, also when the source
// cannot be removed, so no second copy of a report is left behind.
bool MoveFile(const std::string& source, const std::string& destination);

// Moves the report (dumpPath, extraPath and, when set, memoryReportPath) into
// directory as one unit and points the three paths at the moved files.
// Returns the empty string, or the error key "ErrorDumpFileMove" or
// "ErrorExtraFileMove" with the minidump and its annotation file both left
// where they were. A memory report that cannot follow is deleted. The
// report's lock is taken before the move and, after a move, held until the
// process ends, so that no other run touches the report meanwhile.
std::string MoveReportInto(const std::string& directory);

// Deletes dumpPath, extraPath, memoryReportPath and the report's retry record
// unless ORV_WRECKPOST_NO_DELETE_DUMP is set.
void DeleteReportFiles();

// Opens settingsPath/submit.log for appending as submitLog (close-on-exec).
void OpenSubmitLog();
// Closes submitLog; later lines vanish.
void CloseSubmitLog();

// "[" + local time "%c" + "] " + message, flushed.
void LogMessage(const std::string& message);
