#include "ping/ping_dispatch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "core/annotations.h"
#include "core/programs.h"
#include "core/report_files.h"
#include "core/run_state.h"
#include "ping/ping_document.h"

namespace {

// Takes name out of annotations; false when it was not there.
bool TakeMember(Json::Value& annotations, const char* name, std::string& text) {
    Json::Value removed;
    if (!annotations.removeMember(name, &removed)) return false;
    text = ValueText(removed);
    return true;
}

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

// Owner-only: the ping carries the telemetry client identifier.
bool WritePingFile(const std::string& path, const std::string& document) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool written = WriteAll(fd, document);
    if (close(fd) != 0) written = false;
    if (!written) {
        // A half-written ping (disk full) must not be delivered later.
        unlink(path.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::string MakeRandomUuid() {
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    unsigned char b[16];
    ssize_t got = read(fd, b, sizeof b);
    close(fd);
    if (got != static_cast<ssize_t>(sizeof b)) return std::string();

    // Composed byte by byte so the text is the same on any host byte order.
    uint32_t first = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
    unsigned second = b[4] | (b[5] << 8);
    unsigned third = ((b[6] | (b[7] << 8)) & 0x0FFFu) | 0x4000u;  // version 4
    unsigned clockHigh = (b[8] & 0x3Fu) | 0x80u;                 // RFC 4122 variant

    char text[37];
    int length = std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                               static_cast<unsigned>(first), second, third, clockHigh,
                               static_cast<unsigned>(b[9]), static_cast<unsigned>(b[10]),
                               static_cast<unsigned>(b[11]), static_cast<unsigned>(b[12]),
                               static_cast<unsigned>(b[13]), static_cast<unsigned>(b[14]),
                               static_cast<unsigned>(b[15]));
    if (length != 36) return std::string();
    return std::string(text, 36);
}

// Everything BuildCrashPing does to the annotations; false when a telemetry
// member is missing (no ping then).
static bool TakePingInputs(Json::Value& annotations, PingInputs& inputs, std::string& serverUrl) {
    if (!annotations.isObject()) return false;

    // In this order; whatever was taken before a missing one stays taken, so
    // telemetry identifiers never travel with the report.
    std::string clientId, sessionId;
    if (!TakeMember(annotations, "TelemetryClientId", clientId)) return false;
    if (!TakeMember(annotations, "TelemetryServerURL", serverUrl)) return false;
    if (!TakeMember(annotations, "TelemetrySessionId", sessionId)) return false;

    // operator[] leaves a null member behind for a missing annotation; the
    // ping's metadata then names it with the value null.
    inputs.clientId = clientId;
    inputs.sessionId = sessionId;
    inputs.buildId = ValueText(annotations["BuildID"]);
    inputs.channel = ValueText(annotations["ReleaseChannel"]);
    inputs.productName = ValueText(annotations["ProductName"]);
    inputs.version = ValueText(annotations["Version"]);
    return true;
}

void StripPingAnnotations(Json::Value& annotations) {
    PingInputs unused;
    std::string unusedUrl;
    TakePingInputs(annotations, unused, unusedUrl);
}

bool BuildCrashPing(Json::Value& annotations, const std::string& minidumpHash,
                    std::string& pingIdOut) {
    PingInputs inputs;
    std::string serverUrl;
    if (!TakePingInputs(annotations, inputs, serverUrl)) return false;
    inputs.pingId = MakeRandomUuid();

    // Inserted as they are: the collector's path levels are these values.
    const std::string url = serverUrl + "/submit/telemetry/" + inputs.pingId + "/crash/" +
                            inputs.productName + "/" + inputs.version + "/" + inputs.channel +
                            "/" + inputs.buildId + "?v=" + std::to_string(4);

    if (serverUrl.empty() || inputs.pingId.empty()) return false;
    // Without a ping directory the file would land at the file-system root.
    if (pingPath.empty()) return false;

    inputs.minidumpHash = minidumpHash;
    inputs.localCrashId = GetLocalId();
    const std::string document = ComposePingDocument(annotations, inputs);

    const std::string file = pingPath + "/" + inputs.pingId + ".json";
    if (!WritePingFile(file, document)) return false;

    if (!RunProgram(GetProgramPath("beaconer"), {url, file}, false)) return false;
    pingIdOut = inputs.pingId;
    return true;
}
