#pragma once
// An advisory lock that a run holds on a report while it owns it, so that
// other runs (a prune, a later sending run) leave that report alone.
// The lock is flock(2) on the report's annotation file: it follows the file
// through a rename and ends with the process, so a killed run frees it.
#include <string>

// Takes the lock without waiting. Returns the descriptor that holds it
// (close-on-exec, so children never inherit it), or -1 when another open
// description holds it, the file cannot be opened, or the path no longer
// names the file that was locked (removed or replaced meanwhile).
int LockReport(const std::string& annotationPath);

// Releases a lock taken by LockReport; -1 is ignored.
void UnlockReport(int fd);
