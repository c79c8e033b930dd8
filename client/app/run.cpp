/*
 * Runs wreckpost once. RunWreckpost stores the arguments, then either hands a directory to
 * SubmitPendingReports or, once the interface is up and a dump path is given, calls HandleReport
 * for that one report. HandleReport checks the annotation file, derives the settings directory,
 * writes the crash ping and event, moves the report into settingsPath/pending and opens the report
 * dialog. The paths it works on are shared run state that helpers such as ReplaceExtension read,
 * so dumpPath is set before HandleReport and settingsPath before the move. Each failure shows one
 * message and returns.
 */
#include "app/run.h"

#include <unistd.h>

#include <fstream>
#include <vector>

#include "app/pending_run.h"
#include "core/annotations.h"
#include "core/dump_hash.h"
#include "core/localized.h"
#include "core/programs.h"
#include "core/report_files.h"
#include "core/run_state.h"
#include "core/strings_files.h"
#include "ping/ping_dispatch.h"
#include "ui/error_reporting.h"
#include "ui/report_dialog.h"

namespace {

// Shows the localized text of key; the caller then ends the run.
void ReportError(const char* key) {
    NotifyError(localizedStrings[key]);
}

// Moves the report into settingsPath/pending; false after reporting an error.
bool MoveReportToPending() {
    std::string pending = settingsPath + "/pending";
    if (!EnsureDirectory(pending)) {
        ReportError("ErrorCreateDumpDir");
        return false;
    }
    // MoveReportInto answers with the key of a localized message on failure and the empty string
    // on success.
    std::string failure = MoveReportInto(pending);
    if (!failure.empty()) {
        ReportError(failure.c_str());
        return false;
    }
    return true;
}

void HandleReport() {
    RunStackSifter();

    extraPath = ReplaceExtension(".extra");
    if (extraPath.empty()) return ReportError("ErrorBadArguments");
    if (!IsRegularFile(extraPath)) return ReportError("ErrorExtraFileExists");

    memoryReportPath = ReplaceExtension(".memory.json.gz");
    if (!IsRegularFile(memoryReportPath)) memoryReportPath.clear();

    Json::Value annotations;
    if (!ReadAnnotations(extraPath, annotations)) return ReportError("ErrorExtraFileRead");
    if (!annotations.isMember("ProductName")) return ReportError("ErrorNoProductName");

    // AnnotationText never throws, whatever type a member has.
    ApplyProductNames(AnnotationText(annotations, "ProductName"),
                      AnnotationText(annotations, "Vendor", "Orvanta"));

    if (!annotations.isMember("ServerURL")) return ReportError("ErrorNoServerURL");
    // Unlike the call above, no default vendor is passed here, so a missing Vendor reaches
    // ComposeSettingsPath as the empty string.
    settingsPath = ComposeSettingsPath(AnnotationText(annotations, "ProductName"),
                                       AnnotationText(annotations, "Vendor"));
    if (settingsPath.empty() || !EnsureDirectory(settingsPath)) return ReportError("ErrorNoSettingsPath");

    OpenSubmitLog();
    eventsPath = GetEnv("ORV_WRECKPOST_EVENTS_DIRECTORY");
    pingPath = GetEnv("ORV_WRECKPOST_PING_DIRECTORY");

    // Hash, crash ping and event update come before the dump is checked and moved, so they see it
    // at the path the application gave; an empty hash does not stop the run.
    std::string hash = ComputeDumpHash(dumpPath);
    std::string crashPingId;
    BuildCrashPing(annotations, hash, crashPingId);
    if (!eventsPath.empty()) UpdateCrashEvent(annotations, hash, crashPingId);

    if (!IsRegularFile(dumpPath)) return ReportError("ErrorDumpFileExists");
    // From here the files sit in the pending directory, so a run that returns early leaves them
    // for a later --submit-pending run.
    if (!MoveReportToPending()) return;

    std::string submissionUrl = AnnotationText(annotations, "ServerURL");
    // The same edits PrepareUpload makes in pending_run.cpp, so a report sent later carries the
    // same fields.
    annotations.removeMember("ServerURL");
    annotations.removeMember("StackTraces");
    annotations["Throttleable"] = "1";

    if (!ExportAppFileSetting()) return NotifyError("Out of memory");
    std::vector<std::string> restartArgs = CollectRestartArguments();
    if (IsEnvSet("ORV_WRECKPOST_URL")) submissionUrl = GetEnv("ORV_WRECKPOST_URL");

    if (annotations.isMember("Version") && annotations["Version"].isString()) {
        // Version "1.0" looks for settingsPath/EndOfLife1.0; such a report is deleted from pending
        // without a dialog.
        std::string marker = settingsPath + "/EndOfLife" + annotations["Version"].asString();
        if (IsRegularFile(marker)) {
            ReportError("ErrorEndOfLife");
            DeleteReportFiles();
            return;
        }
    }

    StringTable files;
    files["upload_file_minidump"] = dumpPath;
    if (!memoryReportPath.empty()) files["memory_report"] = memoryReportPath;
    if (!RunReportDialog(files, annotations, submissionUrl, restartArgs)) DeleteReportFiles();
}

}  // namespace

int RunWreckpost(int argc, char** argv) {
    programArgc = argc;
    programArgv = argv;
    autoSubmit = IsEnvSet("ORV_WRECKPOST_AUTO_SUBMIT");

    // Sending what earlier runs left pending: no display, nothing shown.
    if (argc > 1 && argv[1] && std::string(argv[1]) == "--submit-pending") {
        // SubmitPendingReports expects autoSubmit set and the localized strings read; with no DIR
        // or unreadable strings nothing is sent and the exit code is still 0.
        autoSubmit = true;
        if (argc > 2 && argv[2] && ReadLocalizedStrings()) SubmitPendingReports(argv[2]);
        return 0;
    }
    if (argc < 1 || !argv[0] || !ReadLocalizedStrings()) {
        NotifyError("Couldn't read configuration.");
        return 0;
    }
    // Without a display the report stays where the application left it, for
    // a later run that has one.
    if (!InitInterface()) return 0;

    if (programArgc > 1 && programArgv[1]) dumpPath = programArgv[1];
    if (dumpPath.empty()) {
        if (!autoSubmit) ShowNoReportMessage();
        return 0;
    }
    HandleReport();
    return 0;
}
