/*
 * Tests annotation reading, conversion of annotation values to text, and the crash event rewrite.
 * The event tests point eventsPath at a scratch directory and dumpPath at a dump whose file name
 * without extension, "3f1e", names the event file that UpdateCrashEvent rewrites. The expected
 * outputs show the JSON object after the third line written compactly with its keys in order, the
 * hash and ping id added, and StackTraces replaced.
 */
#include "core/annotations.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/report_files.h"
#include "core/run_state.h"
#include "test_helpers.h"

class AnnotationFile : public ::testing::Test {
protected:
    // Writes a fresh r.extra on each call, so each Read sees only the text given.
    bool Read(const std::string& text, Json::Value& value) {
        WriteText(scratch / "r.extra", text);
        return ReadAnnotations(scratch / "r.extra", value);
    }
    ScratchDir scratch;
};

TEST_F(AnnotationFile, AcceptsObjectsAndNullOnly) {
    Json::Value value;
    ASSERT_TRUE(Read("{\"ProductName\":\"App\",\"N\":3}", value));
    EXPECT_EQ(value["ProductName"].asString(), "App");
    ASSERT_TRUE(Read("null", value));
    EXPECT_FALSE(value.isMember("ProductName"));
    // Each non-object fails and leaves the value null, including the empty text and a truncated
    // object, so a failed read never keeps an earlier object.
    for (const char* text : {"[1,2]", "42", "\"text\"", "true", "{\"a\":", ""}) {
        EXPECT_FALSE(Read(text, value)) << text;
        EXPECT_TRUE(value.isNull()) << text;
    }
    EXPECT_FALSE(ReadAnnotations(scratch / "missing.extra", value));
}

TEST(AnnotationTextTest, ConvertsScalarsAndNeverThrowsOnContainers) {
    Json::Value a(Json::objectValue);
    a["s"] = "text";
    a["i"] = -7;
    a["r"] = 1.5;
    a["b"] = true;
    a["n"] = Json::Value();
    a["o"]["x"] = 1;
    a["l"].append("y");
    EXPECT_EQ(AnnotationText(a, "s"), "text");
    EXPECT_EQ(AnnotationText(a, "i"), "-7");
    EXPECT_EQ(AnnotationText(a, "r"), "1.5");
    EXPECT_EQ(AnnotationText(a, "b"), "true");
    // Null, object and array members give the empty text, not the default. Only a missing key or a
    // non-object root gives the default.
    EXPECT_EQ(AnnotationText(a, "n", "dflt"), "");
    EXPECT_EQ(AnnotationText(a, "o", "dflt"), "");
    EXPECT_EQ(AnnotationText(a, "l", "dflt"), "");
    EXPECT_EQ(AnnotationText(a, "missing", "dflt"), "dflt");
    EXPECT_EQ(AnnotationText(Json::Value(), "s", "dflt"), "dflt");
}

class CrashEvent : public ::testing::Test {
protected:
    void SetUp() override {
        eventsPath = scratch.path();
        dumpPath = scratch / "crashes/3f1e.dmp";
        eventFile = scratch / "3f1e";
    }
    ScratchDir scratch;
    std::string eventFile;
};

TEST_F(CrashEvent, AddsHashPingIdAndStackTracesOnOneLine) {
    WriteText(eventFile, "crash.main.3\ncrash\n1765180800\n{\n  \"a\": 1,\n  \"StackTraces\": \"old\"\n}");
    Json::Value annotations(Json::objectValue);
    annotations["StackTraces"]["status"] = "OK";
    // The three header lines are kept verbatim. Only the JSON after them is parsed and rewritten,
    // and the old StackTraces string becomes the given object.
    UpdateCrashEvent(annotations, "abc123", "uuid-1");
    EXPECT_EQ(ReadText(eventFile),
              "crash.main.3\ncrash\n1765180800\n"
              "{\"CrashPingUUID\":\"uuid-1\",\"MinidumpSha256Hash\":\"abc123\","
              "\"StackTraces\":{\"status\":\"OK\"},\"a\":1}\n");
}

TEST_F(CrashEvent, EmptyValuesStillRewriteCompactly) {
    WriteText(eventFile, "v\nt\n1\n{ \"a\" : [1, 2] }\n");
    // With an empty hash and ping id no keys are added, yet the object is still re-serialised
    // compactly with a final newline.
    UpdateCrashEvent(Json::Value(Json::objectValue), "", "");
    EXPECT_EQ(ReadText(eventFile), "v\nt\n1\n{\"a\":[1,2]}\n");
}

TEST_F(CrashEvent, ShortOrInvalidFilesAreLeftAlone) {
    // Three lines or fewer, unparsable JSON and a non-object fourth line all leave the file byte
    // for byte unchanged.
    for (const char* text : {"v\nt\n", "v\nt\n1", "v\nt\n1\n{\"a\":", "v\nt\n1\n[1]"}) {
        WriteText(eventFile, text);
        UpdateCrashEvent(Json::Value(Json::objectValue), "h", "u");
        EXPECT_EQ(ReadText(eventFile), text);
    }
    UpdateCrashEvent(Json::Value(Json::objectValue), "h", "u");  // no file at all
    // A missing events directory must not be created by the update.
    eventsPath = scratch / "missing";
    UpdateCrashEvent(Json::Value(Json::objectValue), "h", "u");
    EXPECT_FALSE(IsRegularFile(scratch / "missing/3f1e"));
}

TEST_F(CrashEvent, RewriteNeverTruncatesUnderAReader) {
    const std::string old = "v\nt\n1\n{\"a\":1}\n";
    WriteText(eventFile, old);
    // A reader opened before the rewrite keeps seeing the old bytes, which holds only if the new
    // text replaces the file instead of truncating it in place.
    std::ifstream reader(eventFile, std::ios::binary);
    ASSERT_TRUE(reader.is_open());
    UpdateCrashEvent(Json::Value(Json::objectValue), "h", "");
    std::ostringstream seen;
    seen << reader.rdbuf();
    EXPECT_EQ(seen.str(), old);
    EXPECT_EQ(ReadText(eventFile), "v\nt\n1\n{\"MinidumpSha256Hash\":\"h\",\"a\":1}\n");
}
