/*
 * Tests ComposePingDocument by passing it annotation objects and PingInputs, parsing the text it
 * returns with JsonCpp, and checking the crash ping it describes. Compose reads the clock just
 * before and just after each call, so the hour and date members can be checked against either end
 * of that interval. The full-document test then overwrites those members with placeholders and
 * compares the rest structurally with ExpectSameJson. The other tests start from FullAnnotations
 * and change one annotation at a time: environment text, stack traces, metadata names, non-string
 * values and annotations that are not an object.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <ctime>
#include <regex>
#include <string>

#include "ping/ping_document.h"

namespace {

// Formats in UTC with strftime and sizes the string by strftime's return value, so a result that
// does not fit in 64 bytes comes back empty.
std::string UtcText(std::time_t when, const char* pattern) {
    std::tm broken{};
    gmtime_r(&when, &broken);
    char buffer[64];
    return std::string(buffer, std::strftime(buffer, sizeof buffer, pattern, &broken));
}

// These values reappear verbatim in the expected document as id, clientId, sessionId, crashId and
// minidumpSha256Hash (64 'a' characters).
PingInputs SampleInputs() {
    PingInputs in;
    in.clientId = "client-1";
    in.sessionId = "session-2";
    in.buildId = "20261208000000";
    in.channel = "nightly";
    in.productName = "DemoApp";
    in.version = "1.0";
    in.pingId = "1b4e28ba-2fa1-4d2e-8c1d-4b7a0e3f9c21";
    in.minidumpHash = std::string(64, 'a');
    in.localCrashId = "3f1e0c2a-report";
    return in;
}

Json::Value Parse(const std::string& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // EXPECT rather than ASSERT lets the helper return a value; a failed parse leaves a null
    // Value, and the later comparisons fail on it.
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors << text;
    return value;
}

// Compares member by member, JSON types included (4 and "4" differ, as do
// 1 and 1.0).
void ExpectSameJson(const Json::Value& actual, const Json::Value& expected, const std::string& where) {
    // ASSERT in a void helper returns from this level only, so nothing beneath a type mismatch is
    // visited or reported twice.
    ASSERT_EQ(actual.type(), expected.type()) << where;
    if (expected.isObject()) {
        // Compares the name lists as a whole, so extra or missing members fail here; the loop then
        // descends only into names that both sides have.
        EXPECT_EQ(actual.getMemberNames(), expected.getMemberNames()) << where;
        for (const std::string& name : expected.getMemberNames()) {
            if (actual.isMember(name)) ExpectSameJson(actual[name], expected[name], where + "." + name);
        }
    } else if (expected.isArray()) {
        // The size must match before indexing, or actual[i] would read past the end of a shorter
        // array.
        ASSERT_EQ(actual.size(), expected.size()) << where;
        for (Json::ArrayIndex i = 0; i < expected.size(); ++i) {
            ExpectSameJson(actual[i], expected[i], where + "[" + std::to_string(i) + "]");
        }
    } else {
        EXPECT_EQ(actual, expected) << where;
    }
}

// The two clock readings bound the moment ComposePingDocument wrote its time members.
struct Composed {
    std::string text;
    Json::Value doc;
    std::time_t before;
    std::time_t after;
};

// The default argument builds fresh SampleInputs on every call that omits it.
Composed Compose(const Json::Value& annotations, const PingInputs& in = SampleInputs()) {
    Composed c;
    c.before = std::time(nullptr);
    c.text = ComposePingDocument(annotations, in);
    c.after = std::time(nullptr);
    c.doc = Parse(c.text);
    return c;
}

// The time members hold the clock of the moment of composing; the hour may
// turn during the call, so either end of the interval is accepted.
void ExpectTimeMember(const Composed& c, const Json::Value& actual, const char* pattern) {
    ASSERT_TRUE(actual.isString());
    std::string text = actual.asString();
    // Example: before reads 10:59:59 and after reads 11:00:00, so both "...T10:00:00.000Z" and
    // "...T11:00:00.000Z" are accepted.
    EXPECT_TRUE(text == UtcText(c.before, pattern) || text == UtcText(c.after, pattern)) << text;
}

Json::Value FullAnnotations() {
    Json::Value a(Json::objectValue);
    a["ProductName"] = "DemoApp";
    a["Vendor"] = "DemoVendor";
    a["Version"] = "1.0";
    a["BuildID"] = "20261208000000";
    a["ReleaseChannel"] = "nightly";
    a["ServerURL"] = "http://127.0.0.1:9/submit";
    a["StartupCrash"] = "1";
    a["OrvCrashReason"] = "SIGSEGV";
    a["SecondsSinceLastCrash"] = 42;       // not a string: copied as a number
    a["Notes"] = "in the table, not allowed";
    a["NotAKnownName"] = "unknown";
    a["ProcessType"] = "main";
    a["StackTraces"] = Json::Value(Json::objectValue);
    a["StackTraces"]["status"] = "OK";
    a["StackTraces"]["threads"] = Json::Value(Json::arrayValue);
    a["StackTraces"]["threads"].append(7);
    a["TelemetryEnvironment"] =
        R"({"build":{"architecture":"x86-64","vantixAbi":"x86_64-gcc3","displayVersion":"1.0b2",)"
        R"("platformVersion":"99.0","applicationName":"DemoApp"},"settings":{"e10s":true}})";
    return a;
}

TEST(PingDocument, FullAnnotationsGiveTheExpectedDocument) {
    const Json::Value annotations = FullAnnotations();
    // The copy lets the test prove that composing leaves the caller's annotations unchanged.
    const Json::Value untouched = annotations;
    Composed c = Compose(annotations);
    EXPECT_EQ(annotations, untouched) << "the annotations are read only";

    // Time members are checked against the clock, then replaced by the
    // expected text so the rest can be compared as a whole.
    ExpectTimeMember(c, c.doc["creationDate"], "%FT%H:00:00.000Z");
    ExpectTimeMember(c, c.doc["payload"]["crashTime"], "%FT%H:00:00.000Z");
    ExpectTimeMember(c, c.doc["payload"]["crashDate"], "%F");

    // Metadata keeps only allowlisted names, with their own types (SecondsSinceLastCrash stays the
    // number 42), and drops Notes, NotAKnownName, Vendor and ServerURL. Environment is the parsed
    // TelemetryEnvironment text, and application takes displayVersion, platformVersion,
    // architecture and vantixAbi from its build object.
    Json::Value expected = Parse(R"({
      "type": "crash",
      "id": "1b4e28ba-2fa1-4d2e-8c1d-4b7a0e3f9c21",
      "version": 4,
      "creationDate": "T",
      "clientId": "client-1",
      "environment": {"build": {"architecture": "x86-64", "vantixAbi": "x86_64-gcc3",
                                "displayVersion": "1.0b2", "platformVersion": "99.0",
                                "applicationName": "DemoApp"},
                      "settings": {"e10s": true}},
      "payload": {
        "sessionId": "session-2",
        "version": 1,
        "crashDate": "D",
        "crashTime": "T",
        "hasCrashEnvironment": true,
        "crashId": "3f1e0c2a-report",
        "minidumpSha256Hash": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
        "processType": "main",
        "stackTraces": {"status": "OK", "threads": [7]},
        "metadata": {"BuildID": "20261208000000", "OrvCrashReason": "SIGSEGV",
                     "ProductName": "DemoApp", "ReleaseChannel": "nightly",
                     "SecondsSinceLastCrash": 42, "StartupCrash": "1"}
      },
      "application": {
        "vendor": "DemoVendor",
        "name": "DemoApp",
        "buildId": "20261208000000",
        "displayVersion": "1.0b2",
        "platformVersion": "99.0",
        "version": "1.0",
        "channel": "nightly",
        "architecture": "x86-64",
        "vantixAbi": "x86_64-gcc3"
      }
    })");
    // The time members were already checked against the clock, so they are swapped for the same
    // placeholders that the expected document holds.
    Json::Value actual = c.doc;
    actual["creationDate"] = "T";
    actual["payload"]["crashTime"] = "T";
    actual["payload"]["crashDate"] = "D";
    ExpectSameJson(actual, expected, "document");
}

TEST(PingDocument, OneLineWithKeysInAscendingOrder) {
    Composed c = Compose(FullAnnotations());
    EXPECT_EQ(c.text.find('\n'), std::string::npos);
    EXPECT_EQ(c.text.find(": "), std::string::npos) << "no indentation or padding";
    // rfind with position 0 is a starts-with test: the document must open with application, and
    // application must open with architecture and then buildId, which shows sorted keys at both
    // levels.
    EXPECT_EQ(c.text.rfind("{\"application\":{\"architecture\":\"x86-64\",\"buildId\":", 0), 0u) << c.text;
    size_t last = 0;
    // Each search starts at the previous match, so the keys must appear in exactly this order; the
    // trailing brace makes "version":4 the last member of the outer object.
    for (const char* key : {"\"application\":", "\"clientId\":", "\"creationDate\":", "\"environment\":",
                            "\"id\":", "\"payload\":{\"crashDate\":", "\"type\":", "\"version\":4}"}) {
        size_t at = c.text.find(key, last);
        ASSERT_NE(at, std::string::npos) << key << " in order in " << c.text;
        last = at;
    }
}

TEST(PingDocument, TimeMembersFollowTheClock) {
    Composed c = Compose(FullAnnotations());
    // Minutes, seconds and milliseconds must all be zero, so the time is truncated to the hour.
    const std::regex hourPattern(R"(\d{4}-\d{2}-\d{2}T\d{2}:00:00\.000Z)");
    const std::regex datePattern(R"(\d{4}-\d{2}-\d{2})");
    EXPECT_TRUE(std::regex_match(c.doc["creationDate"].asString(), hourPattern));
    EXPECT_TRUE(std::regex_match(c.doc["payload"]["crashTime"].asString(), hourPattern));
    EXPECT_TRUE(std::regex_match(c.doc["payload"]["crashDate"].asString(), datePattern));
    // The date part of crashTime is the crash date unless midnight passed
    // between the two reads of the clock.
    if (UtcText(c.before, "%F") == UtcText(c.after, "%F")) {
        EXPECT_EQ(c.doc["payload"]["crashTime"].asString().substr(0, 10), c.doc["payload"]["crashDate"].asString());
    }
    // FormatUtcNow is checked only to the year, against either clock reading.
    const std::string now = FormatUtcNow("%Y");
    EXPECT_TRUE(now == UtcText(c.before, "%Y") || now == UtcText(c.after, "%Y")) << now;
}

TEST(PingDocument, WithoutEnvironment) {
    Json::Value annotations = FullAnnotations();
    annotations.removeMember("TelemetryEnvironment");
    Composed c = Compose(annotations);
    // Without the annotation there is no environment member, yet hasCrashEnvironment is still
    // true; displayVersion and platformVersion fall back to empty strings, and architecture and
    // vantixAbi are left out.
    EXPECT_FALSE(c.doc.isMember("environment"));
    EXPECT_TRUE(c.doc["payload"]["hasCrashEnvironment"].isBool());
    EXPECT_TRUE(c.doc["payload"]["hasCrashEnvironment"].asBool());
    const Json::Value& app = c.doc["application"];
    EXPECT_EQ(app["displayVersion"], Json::Value(""));
    EXPECT_EQ(app["platformVersion"], Json::Value(""));
    EXPECT_FALSE(app.isMember("architecture"));
    EXPECT_FALSE(app.isMember("vantixAbi"));
}

TEST(PingDocument, EnvironmentVariants) {
    struct Case {
        const char* name;
        Json::Value environmentAnnotation;
        bool hasEnvironment;
        const char* architecture;  // nullptr: member absent
        const char* displayVersion;
    };
    // An environment member appears only when the annotation is a string that the lenient reader
    // parses, whatever the top-level type. A build field reaches application only when build is an
    // object and the field is a non-empty string; each field is taken on its own, so "2.0"
    // survives a numeric architecture. No case gives vantixAbi, so it is always absent.
    const Case cases[] = {
        {"invalid JSON", "{\"build\":", false, nullptr, ""},
        {"empty text", "", false, nullptr, ""},
        {"build not an object", R"({"build":"x86-64"})", true, nullptr, ""},
        {"architecture a number", R"({"build":{"architecture":64,"displayVersion":"2.0"}})", true, nullptr,
         "2.0"},
        {"empty architecture", R"({"build":{"architecture":""}})", true, nullptr, ""},
        {"array at the top", R"([{"build":{"architecture":"arm"}}])", true, nullptr, ""},
        {"number at the top", "17", true, nullptr, ""},
        // The lenient reader takes comments, as the client always has.
        {"with a comment", "{\"build\":{\"architecture\":\"arm\"}} // note", true, "arm", ""},
        {"annotation not a string", Json::Value(Json::objectValue), false, nullptr, ""},
        // Nesting deep enough to make the reader throw rather than fail.
        {"very deep nesting", std::string(5000, '['), false, nullptr, ""},
    };
    // SCOPED_TRACE tags each failure with the case name, because all cases share these assertions.
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Json::Value annotations = FullAnnotations();
        annotations["TelemetryEnvironment"] = tc.environmentAnnotation;
        Composed c = Compose(annotations);
        EXPECT_EQ(c.doc.isMember("environment"), tc.hasEnvironment);
        const Json::Value& app = c.doc["application"];
        if (tc.architecture == nullptr) {
            EXPECT_FALSE(app.isMember("architecture"));
        } else {
            EXPECT_EQ(app["architecture"], Json::Value(tc.architecture));
        }
        EXPECT_FALSE(app.isMember("vantixAbi"));
        EXPECT_EQ(app["displayVersion"], Json::Value(tc.displayVersion));
        EXPECT_TRUE(app["platformVersion"].isString());
    }
    Json::Value annotations = FullAnnotations();
    annotations["TelemetryEnvironment"] = "17";
    // The text "17" parses to a number, and the environment keeps it as a number rather than the
    // string.
    EXPECT_EQ(Compose(annotations).doc["environment"], Json::Value(17));
}

// stackTraces is copied with its own type: an object stays an object, a string stays an unparsed
// string, an explicit null gives a null member, and a missing annotation gives no member.
TEST(PingDocument, StackTracesKeepTheirType) {
    Json::Value annotations = FullAnnotations();
    Composed asObject = Compose(annotations);
    EXPECT_TRUE(asObject.doc["payload"]["stackTraces"].isObject());

    annotations["StackTraces"] = "{\"status\":\"OK\"}";
    Composed asString = Compose(annotations);
    EXPECT_EQ(asString.doc["payload"]["stackTraces"], Json::Value("{\"status\":\"OK\"}"));

    annotations["StackTraces"] = Json::Value();
    Composed asNull = Compose(annotations);
    ASSERT_TRUE(asNull.doc["payload"].isMember("stackTraces")) << "present because the member exists";
    EXPECT_TRUE(asNull.doc["payload"]["stackTraces"].isNull());

    annotations.removeMember("StackTraces");
    EXPECT_FALSE(Compose(annotations).doc["payload"].isMember("stackTraces"));
}

TEST(PingDocument, MetadataHoldsOnlyAllowlistedNames) {
    Json::Value annotations(Json::objectValue);
    annotations["Notes"] = "n";
    annotations["URL"] = "http://example.invalid/";
    annotations["SomethingElse"] = "x";
    annotations["buildid"] = "lower case is another name";
    // Lookup goes by the whole name, not a prefix before a NUL.
    annotations[std::string("BuildID\0tail", 12)] = "embedded NUL";
    // None of these names is allowlisted. Matching is case-sensitive and uses all 12 bytes of the
    // NUL-bearing name, so metadata comes out as null rather than as an empty object.
    Composed none = Compose(annotations);
    ASSERT_TRUE(none.doc["payload"].isMember("metadata"));
    EXPECT_TRUE(none.doc["payload"]["metadata"].isNull());

    annotations["BuildID"] = Json::Value();  // as left behind by the dispatch
    annotations["ipc_channel_error"] = "ShutDownKill";
    // An allowlisted name whose value is null is still copied, as null.
    Composed some = Compose(annotations);
    Json::Value expected(Json::objectValue);
    expected["BuildID"] = Json::Value();
    expected["ipc_channel_error"] = "ShutDownKill";
    ExpectSameJson(some.doc["payload"]["metadata"], expected, "metadata");
}

TEST(PingDocument, ValuesWithoutTextDoNotStopThePing) {
    Json::Value annotations = FullAnnotations();
    annotations["Vendor"] = Json::Value(Json::arrayValue);
    annotations["Vendor"].append("x");
    Composed c = Compose(annotations);
    // A value with no text form becomes an empty string, while the number 12 becomes the string
    // "12", so the ping is still composed.
    EXPECT_EQ(c.doc["application"]["vendor"], Json::Value(""));

    annotations["Vendor"] = 12;
    EXPECT_EQ(Compose(annotations).doc["application"]["vendor"], Json::Value("12"));

    // Not an object at all: the document still has its shape.
    Composed bare = Compose(Json::Value());
    EXPECT_EQ(bare.doc["type"], Json::Value("crash"));
    EXPECT_TRUE(bare.doc["payload"]["metadata"].isNull());
    EXPECT_EQ(bare.doc["application"]["vendor"], Json::Value(""));
    EXPECT_FALSE(bare.doc.isMember("environment"));

    Json::Value array(Json::arrayValue);
    array.append("ProductName");
    // Strings inside an array are not read as annotation names, so metadata stays null.
    EXPECT_TRUE(Compose(array).doc["payload"]["metadata"].isNull());
}

}  // namespace
