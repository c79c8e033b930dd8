// The report's files at a crash: the dump directory and spare descriptors
// held from installation (so that a process out of descriptors still gets
// its report), unpredictable names, files written under temporary names
// and renamed only when complete.
#pragma once
#include "dump_writer.h"

#include <string>

// Opens the dump directory and the spare descriptors; 0 or the errno value.
int PrepareCrashFiles(const std::string& dumpDir);
void ReleaseCrashFiles();
// Closes the spare descriptors so the crash path has free slots, and takes
// them again afterwards (a hang dump lets the process go on).
void FreeSpareDescriptors();
void TakeSpareDescriptors();

// Follows the dump directory's path when the directory held open was
// removed since (needs a free descriptor: after FreeSpareDescriptors).
void FollowDumpDirectory();
// A new random report id and its paths. false when the paths do not fit.
bool NameReport();
const char* ReportId();
const char* DumpPath();   // final paths, for messages and the client
const char* ExtraPath();

// Each writes its file under a temporary name: 0, or the errno value of
// what failed. Called in the writer process (the dump) and in the crashed
// process (the annotations).
int WriteDumpFile(const CrashFacts& facts);
int WriteExtraFile(uint64_t crashTime);
// Renames both files to their final names, the annotation file first so
// that a .dmp never appears without its .extra; 0 or the errno value.
int PublishReport();
// Removes whatever was written of this report.
void DiscardReport();
// The crash event file the client later completes, when
// ORV_WRECKPOST_EVENTS_DIRECTORY is set.
void WriteEventFile(const char* eventsDir, uint64_t crashTime);
