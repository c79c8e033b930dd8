// The send worker: posts the report and records what the server said.
#include "upload/send_worker.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "core/localized.h"
#include "core/report_lock.h"
#include "core/report_files.h"
#include "core/retry_record.h"
#include "core/run_state.h"
#include "upload/desktop_proxy.h"
#include "upload/post_form.h"
#include "upload/server_answer.h"
#include "upload/trusted_certificates.h"

void (*sendFinished)(SendOutcome outcome) = nullptr;
std::string sendFailureText;

namespace {

constexpr size_t kKeptDumps = 10;

// Read without inserting: the main thread may be reading the same table
// while this runs on the worker thread. A missing entry reads as empty.
std::string LocalizedText(const char* key) {
    auto found = localizedStrings.find(key);
    return found == localizedStrings.end() ? std::string() : found->second;
}

std::string SerialiseAnnotations() {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, reportAnnotations);
}

void WriteEndOfLifeMarker(const std::string& version) {
    std::ofstream marker(settingsPath + "/EndOfLife" + version, std::ios::trunc);
    marker << "1\n";
}

// Writes the submitted record; false when the directory or the file cannot
// be made, which sends the report down the not-accepted path.
bool WriteSubmittedRecord(const ServerAnswer& answer) {
    std::string directory = settingsPath + "/submitted";
    if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return false;
    std::ofstream record(directory + "/" + answer.crashId + ".txt", std::ios::trunc);
    if (!record.is_open()) return false;
    record << SubmittedRecordText(answer, LocalizedText("CrashID"), LocalizedText("CrashDetailsURL"));
    record.close();
    return true;
}

}  // namespace

void RecordSubmissionEvent(SubmissionResult result, const std::string& remoteCrashId) {
    if (eventsPath.empty()) return;
    std::string localId = GetLocalId();
    std::ofstream event(eventsPath + "/" + localId + "-submission", std::ios::trunc);
    if (!event.is_open()) return;
    event << "crash.submission.1\n"
          << static_cast<long long>(time(nullptr)) << "\n"
          << localId << "\n"
          << (result == Succeeded ? "true" : "false") << "\n"
          << remoteCrashId;
}

bool PrunePendingDumps() {
    size_t separator = dumpPath.find_last_of("/\\");
    if (separator == std::string::npos || separator <= 1) return false;
    std::string directory = dumpPath.substr(0, separator);

    DIR* dir = opendir(directory.c_str());
    if (!dir) return true;
    std::vector<std::pair<time_t, std::string>> dumps;
    while (struct dirent* entry = readdir(dir)) {
        std::string path = directory + "/" + entry->d_name;
        if (path.size() < 4 || path.compare(path.size() - 4, 4, ".dmp") != 0) continue;
        struct stat status;
        if (stat(path.c_str(), &status) != 0) {
            // The listing is no longer trustworthy: delete nothing.
            closedir(dir);
            return true;
        }
        dumps.emplace_back(status.st_mtime, path);
    }
    closedir(dir);

    std::sort(dumps.begin(), dumps.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    // Only reports no live run holds are counted and deleted: another run may
    // be sending one at this moment. This run's own report counts but stays.
    // A report is deleted under its lock, so no run can take it up meanwhile.
    size_t kept = 0;
    for (const auto& dump : dumps) {
        const std::string& path = dump.second;
        if (path == dumpPath) {
            ++kept;
            continue;
        }
        std::string extra = path.substr(0, path.size() - 4) + ".extra";
        int lock = LockReport(extra);
        if (lock < 0) continue;
        if (kept < kKeptDumps) {
            ++kept;
        } else {
            unlink(path.c_str());
            unlink(extra.c_str());
            unlink(RetryRecordPath(path).c_str());
        }
        UnlockReport(lock);
    }
    return true;
}

gpointer ReportSendWorker(gpointer) {
    std::string extraJson = SerialiseAnnotations();
    std::string responseBody;
    int64_t httpStatus = 0;
    std::string errorText;
    SendOutcome outcome = UploadFailed;
    ReadTrustedCertificates();
    bool sent = PostReportForm(submissionUrl, extraJson, uploadFiles, proxyUrl, proxyCredentials,
                               caCertPath, &responseBody, &httpStatus, &errorText,
                               proxyExclusions, caCertDirectory);
    sendFailureText = sent ? std::string() : errorText;

    if (!sent) {
        LogMessage("Crash report submission failed: " + errorText);
        RecordSubmissionEvent(Failed, "");
    } else {
        LogMessage("Crash report submitted successfully");
        ServerAnswer answer = ParseServerAnswer(responseBody);
        if (!answer.endOfLife.empty()) WriteEndOfLifeMarker(answer.endOfLife);

        bool accepted = !answer.crashId.empty() && WriteSubmittedRecord(answer);
        outcome = accepted ? Accepted : NotAccepted;
        if (accepted) {
            RecordSubmissionEvent(Succeeded, answer.crashId);
            DeleteReportFiles();
        } else if (PrunePendingDumps()) {
            RecordSubmissionEvent(Failed, "");
        }
    }

    if (sendFinished) sendFinished(outcome);
    return nullptr;
}
