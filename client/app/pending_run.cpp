#include "app/pending_run.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "core/annotations.h"
#include "core/report_files.h"
#include "core/report_lock.h"
#include "core/retry_record.h"
#include "core/run_state.h"
#include "core/settings.h"
#include "ping/ping_dispatch.h"
#include "upload/desktop_proxy.h"
#include "upload/send_worker.h"

namespace {

constexpr long long kRetryInterval = 60 * 60;
constexpr int kMaxAttempts = 10;
constexpr long long kMaxDumpAge = 30LL * 24 * 60 * 60;

SendOutcome lastOutcome = UploadFailed;

void RememberOutcome(SendOutcome outcome) {
    lastOutcome = outcome;
}

// As the dialog reads its settings: true unless the value starts with "0".
bool SettingIsTrue(const std::string& value) {
    return value.empty() || value[0] != '0';
}

// The edits the dialog makes when it restores the saved choices and the user
// types nothing: the page address only when not refused, the e-mail address
// only when allowed, no comment.
void ApplySavedChoices(const StringTable& settings, Json::Value& annotations) {
    auto includeUrl = settings.find("IncludeURL");
    if (includeUrl != settings.end() && !SettingIsTrue(includeUrl->second))
        annotations.removeMember("URL");
    auto emailMe = settings.find("EmailMe");
    auto email = settings.find("Email");
    if (emailMe != settings.end() && SettingIsTrue(emailMe->second) && email != settings.end() &&
        !email->second.empty())
        annotations["Email"] = email->second;
    else
        annotations.removeMember("Email");
    annotations.removeMember("Comments");
}

// The minidumps of the pending directory, newest first.
std::vector<std::string> ListPendingDumps(const std::string& pending) {
    std::vector<std::pair<time_t, std::string>> dumps;
    DIR* dir = opendir(pending.c_str());
    if (!dir) return {};
    while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".dmp") != 0) continue;
        struct stat status;
        std::string path = pending + "/" + name;
        if (stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode))
            dumps.emplace_back(status.st_mtime, path);
    }
    closedir(dir);
    std::sort(dumps.begin(), dumps.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    std::vector<std::string> paths;
    for (auto& dump : dumps) paths.push_back(std::move(dump.second));
    return paths;
}

// Builds the upload from the files on disk as the first run built it; false
// when the report cannot be sent (it then stays as it is).
bool PrepareUpload(const StringTable& settings) {
    Json::Value annotations;
    if (!ReadAnnotations(extraPath, annotations) || !annotations.isObject() ||
        !annotations.isMember("ProductName") || !annotations.isMember("ServerURL"))
        return false;
    StripPingAnnotations(annotations);
    std::string url = AnnotationText(annotations, "ServerURL");
    if (IsEnvSet("ORV_WRECKPOST_URL")) url = GetEnv("ORV_WRECKPOST_URL");
    annotations.removeMember("ServerURL");
    annotations.removeMember("StackTraces");
    annotations["Throttleable"] = "1";
    ApplySavedChoices(settings, annotations);

    uploadFiles.clear();
    uploadFiles["upload_file_minidump"] = dumpPath;
    if (!memoryReportPath.empty()) uploadFiles["memory_report"] = memoryReportPath;
    reportAnnotations = annotations;
    submissionUrl = url;
    return true;
}

// True when the product's version was marked end-of-life: the report is then
// deleted, as the first run would have done.
bool DroppedForEndOfLife() {
    Json::Value annotations;
    if (!ReadAnnotations(extraPath, annotations) || !annotations.isObject()) return false;
    const Json::Value& version = annotations["Version"];
    if (!version.isString() || !IsRegularFile(settingsPath + "/EndOfLife" + version.asString()))
        return false;
    DeleteReportFiles();
    return true;
}

// Sends one report while holding its lock, so no other run sends it too.
void SubmitLocked(const StringTable& settings, long long now) {
    struct stat dump;
    // The lock was free, but the report may have been sent and deleted by
    // the run that held it just before.
    if (stat(dumpPath.c_str(), &dump) != 0 || !S_ISREG(dump.st_mode)) return;
    if (now - static_cast<long long>(dump.st_mtime) > kMaxDumpAge) return;

    std::string retryPath = RetryRecordPath(dumpPath);
    RetryRecord record = ReadRetryRecord(retryPath);
    if (record.attempts >= kMaxAttempts) return;
    // A last attempt far in the future means a wrong clock back then; it
    // must not hold the report for good.
    bool due = record.attempts == 0 || now - record.lastAttempt >= kRetryInterval ||
               record.lastAttempt - now > kRetryInterval;
    if (!due) return;

    if (DroppedForEndOfLife() || !PrepareUpload(settings)) return;
    // Per report: the desktop's exceptions depend on the server's address.
    ReadDesktopProxy();

    // Counted before sending, so that a run killed while sending still
    // counts; an attempt that cannot be counted is not made.
    record.attempts += 1;
    record.lastAttempt = now;
    if (!WriteRetryRecord(retryPath, record)) return;

    lastOutcome = UploadFailed;
    sendFinished = RememberOutcome;
    ReportSendWorker(nullptr);
    sendFinished = nullptr;
    // An answered report is never sent again, even when its files are kept
    // (not accepted, or ORV_WRECKPOST_NO_DELETE_DUMP).
    if (lastOutcome != UploadFailed && IsRegularFile(dumpPath)) {
        record.attempts = kMaxAttempts;
        WriteRetryRecord(retryPath, record);
    }
}

}  // namespace

void SubmitPendingReports(const std::string& dataDirectory) {
    if (dataDirectory.empty()) return;
    settingsPath = dataDirectory;
    StringTable settings;
    if (!ReadSettingsFile(settings)) return;
    auto consent = settings.find("SubmitReport");
    if (consent == settings.end() || consent->second != "1") return;

    OpenSubmitLog();
    eventsPath = GetEnv("ORV_WRECKPOST_EVENTS_DIRECTORY");
    long long now = CurrentTime();

    for (const std::string& dump : ListPendingDumps(settingsPath + "/pending")) {
        dumpPath = dump;
        extraPath = ReplaceExtension(".extra");
        memoryReportPath = ReplaceExtension(".memory.json.gz");
        if (!IsRegularFile(memoryReportPath)) memoryReportPath.clear();
        int lock = LockReport(extraPath);
        if (lock < 0) continue;  // held by another run, or no annotation file
        SubmitLocked(settings, now);
        UnlockReport(lock);
    }
    dumpPath.clear();
    extraPath.clear();
    memoryReportPath.clear();
    CloseSubmitLog();
}
