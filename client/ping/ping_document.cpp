/*
 * Builds the crash ping as a single-line JSON document from the annotations and the values the
 * dispatcher gathered. ComposePingDocument reads the annotations only through find, so it never
 * adds members to them. It parses TelemetryEnvironment for the build section, copies only
 * allowlisted annotations into the payload metadata, and fills the application block from both
 * sources. Dates and times come from FormatUtcNow.
 */
#include "ping/ping_document.h"

#include <ctime>
#include <exception>

#include "core/annotations.h"
#include "ping/annotation_table.h"

// strftime returns 0 when the result does not fit in 64 bytes, and the function then returns the
// empty string, as it also does when gmtime_r fails.
std::string FormatUtcNow(const char* pattern) {
    std::time_t now = std::time(nullptr);
    std::tm broken{};
    if (gmtime_r(&now, &broken) == nullptr) return std::string();
    char buffer[64];
    size_t length = std::strftime(buffer, sizeof buffer, pattern, &broken);
    return std::string(buffer, length);
}

namespace {

// Parses the environment annotation as the client always has: the lenient
// reader with its default features, comments dropped.
bool ParseEnvironment(const std::string& text, Json::Value& parsed) {
    try {
        Json::Reader reader;
        return reader.parse(text, parsed, false);
    } catch (const std::exception&) {
        // Deeply nested input makes the reader throw instead of failing.
        return false;
    }
}

struct BuildValues {
    std::string architecture;
    std::string vantixAbi;
    std::string displayVersion;
    std::string platformVersion;
};

BuildValues ReadBuildValues(const Json::Value& environment) {
    BuildValues values;
    if (!environment.isObject()) return values;
    // The end pointer is five characters past the start, so the key looked up is exactly "build".
    const Json::Value* build = environment.find("build", "build" + 5);
    if (build == nullptr || !build->isObject()) return values;
    struct {
        const char* key;
        std::string* target;
    } fields[] = {
        {"architecture", &values.architecture},
        {"vantixAbi", &values.vantixAbi},
        {"displayVersion", &values.displayVersion},
        {"platformVersion", &values.platformVersion},
    };
    for (const auto& field : fields) {
        // Const access to a missing key yields a null value without inserting it. Only string
        // members are copied; any other type leaves the field empty.
        const Json::Value& member = (*build)[field.key];
        if (member.isString()) *field.target = member.asString();
    }
    return values;
}

Json::Value AllowedMetadata(const Json::Value& annotations) {
    Json::Value metadata;  // stays null when nothing qualifies
    if (!annotations.isObject()) return metadata;
    for (auto it = annotations.begin(); it != annotations.end(); ++it) {
        const std::string name = it.name();
        // An embedded NUL would otherwise match the name's prefix.
        if (name.find('\0') != std::string::npos) continue;
        int index = LookupAnnotation(name.c_str());
        // Values are copied as they are, nulls included, so an allowlisted annotation that is
        // present but null shows up as null in the metadata.
        if (index != kAnnotationNotFound && IsPingAllowed(index)) metadata[name] = *it;
    }
    return metadata;
}

}  // namespace

std::string ComposePingDocument(const Json::Value& annotations, const PingInputs& inputs) {
    const bool isObject = annotations.isObject();
    const Json::Value null;
    // find, unlike non-const operator[], never adds a member. A missing name, or annotations that
    // are not an object, yield a reference to the local null, which lives until the function
    // returns.
    auto member = [&](const char* name) -> const Json::Value& {
        if (!isObject) return null;
        const Json::Value* found = annotations.find(name, name + std::char_traits<char>::length(name));
        return found != nullptr ? *found : null;
    };

    Json::Value document(Json::objectValue);
    document["type"] = "crash";
    document["id"] = inputs.pingId;
    document["version"] = 4;
    // The pattern keeps only the hour, so 14:37:05 UTC becomes T14:00:00.000Z.
    document["creationDate"] = FormatUtcNow("%FT%H:00:00.000Z");
    document["clientId"] = inputs.clientId;

    BuildValues build;
    Json::Value environment;
    // When parsing fails, the document gets no environment member and all build values stay empty.
    if (ParseEnvironment(ValueText(member("TelemetryEnvironment")), environment)) {
        build = ReadBuildValues(environment);
        document["environment"] = environment;
    }

    Json::Value payload(Json::objectValue);
    payload["sessionId"] = inputs.sessionId;
    payload["version"] = 1;
    payload["crashDate"] = FormatUtcNow("%F");
    payload["crashTime"] = FormatUtcNow("%FT%H:00:00.000Z");
    payload["hasCrashEnvironment"] = true;
    payload["crashId"] = inputs.localCrashId;
    payload["minidumpSha256Hash"] = inputs.minidumpHash;
    payload["processType"] = "main";
    // StackTraces is not in the annotation table, so it can reach the ping only through this line,
    // never through metadata.
    if (isObject && annotations.isMember("StackTraces")) payload["stackTraces"] = member("StackTraces");
    payload["metadata"] = AllowedMetadata(annotations);
    document["payload"] = payload;

    Json::Value application(Json::objectValue);
    application["vendor"] = ValueText(member("Vendor"));
    application["name"] = inputs.productName;
    application["buildId"] = inputs.buildId;
    application["displayVersion"] = build.displayVersion;
    application["platformVersion"] = build.platformVersion;
    application["version"] = inputs.version;
    application["channel"] = inputs.channel;
    // Architecture and ABI are added only when non-empty, whereas the two version fields above are
    // always present, possibly as empty strings.
    if (!build.architecture.empty()) application["architecture"] = build.architecture;
    if (!build.vantixAbi.empty()) application["vantixAbi"] = build.vantixAbi;
    document["application"] = application;

    Json::StreamWriterBuilder writer;
    // An empty indentation makes the writer emit the whole document on one line with no trailing
    // newline.
    writer["indentation"] = "";
    return Json::writeString(writer, document);
}
