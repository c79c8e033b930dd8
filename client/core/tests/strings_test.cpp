/*
 * Tests the strings-file reader, value escaping, locale-to-language candidate lists, the %s-only
 * formatter, product-name substitution into the shared localizedStrings table, and the settings
 * writer and reader. Parse sends text through ReadStrings into a new StringTable, so each parse
 * test sees only its own input. The ProductNames fixture resets run state around each test and
 * loads templates into localizedStrings, which ApplyProductNames then rewrites in place. The
 * SettingsFile fixture points settingsPath at a scratch directory, so every settings file these
 * tests write or read stays inside it.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "core/localized.h"
#include "core/report_files.h"
#include "core/run_state.h"
#include "core/settings.h"
#include "core/string_table.h"
#include "core/strings_files.h"
#include "test_helpers.h"

// Reads the whole text through a string stream; unescape chooses whether backslash escapes in
// values are decoded.
static StringTable Parse(const std::string& text, bool unescape) {
    StringTable table;
    std::istringstream stream(text);
    ReadStrings(stream, table, unescape);
    return table;
}

TEST(ReadStrings, SplitsAtFirstEqualsAndKeepsEverythingElse) {
    // Traced: "a=b=c" splits at the first '=' into key "a" and value "b=c", but the later
    // "a=later" replaces it, so the last duplicate wins. Keys and values are not trimmed and "\r"
    // is kept. Lines with no '=', such as the section header, the first comment and the blank
    // line, are skipped, while a ';' line holding '=' becomes an ordinary entry.
    StringTable table = Parse(
        "[Section]\n"
        "a=b=c\n"
        " Key = v\n"
        "crlf=x\r\n"
        "; comment without equals\n"
        "\n"
        "; comment = taken as entry\n"
        "empty=\n"
        "a=later",
        false);
    EXPECT_EQ(table["a"], "later");
    EXPECT_EQ(table[" Key "], " v");
    EXPECT_EQ(table["crlf"], "x\r");
    EXPECT_EQ(table["; comment "], " taken as entry");
    EXPECT_TRUE(table.count("empty"));
    // Five entries: "a", " Key ", "crlf", "; comment " and "empty".
    EXPECT_EQ(table.size(), 5u);
    EXPECT_FALSE(table.count("[Section]"));

    // Parsed alone, the first-equals split shows because no later line overwrites it.
    StringTable first = Parse("a=b=c\n", false);
    EXPECT_EQ(first["a"], "b=c");
}

TEST(ReadStrings, EscapesOnlyWhenAsked) {
    // With unescaping, the unknown escape "\q" drops both characters, "\\" gives one backslash,
    // "\t" and "\n" give tab and newline, and a lone backslash before the line end is dropped.
    const std::string text = "k=a\\qb|a\\\\b|t\\tn\\n|end\\\n";
    EXPECT_EQ(Parse(text, true)["k"], "ab|a\\b|t\tn\n|end");
    EXPECT_EQ(Parse(text, false)["k"], "a\\qb|a\\\\b|t\\tn\\n|end\\");
}

TEST(ReadStrings, EscapeRoundTripsEveryByte) {
    std::string value;
    // Every byte from 1 to 255 plus backslashes, a tab and a newline; the escaped form must hold
    // no newline so it fits on one line of the file, and unescaping must give back the input
    // exactly.
    for (int c = 1; c < 256; ++c) value += static_cast<char>(c);
    value += "\\\\\t\n\\";
    std::string escaped = EscapeValue(value);
    EXPECT_EQ(escaped.find('\n'), std::string::npos);
    EXPECT_EQ(UnescapeValue(escaped), value);
}

TEST(LanguageCandidates, FollowTheLocaleVariablesAsGettextDoes) {
    using List = std::vector<std::string>;
    // The codeset after '.' is dropped, and the bare language follows the language_territory form.
    EXPECT_EQ(LanguageCandidates(nullptr, nullptr, "de_DE.UTF-8", nullptr), List({"de_DE", "de"}));
    // LC_ALL wins over LC_MESSAGES over LANG; empty counts as unset.
    EXPECT_EQ(LanguageCandidates("", "fr_CA.UTF-8", "de_DE", nullptr), List({"fr_CA", "fr"}));
    EXPECT_EQ(LanguageCandidates("pt_BR", "fr_FR", "de_DE", nullptr), List({"pt_BR", "pt"}));
    // LANGUAGE's preferences come first, without repeats, unless the locale is C.
    EXPECT_EQ(LanguageCandidates(nullptr, nullptr, "de_DE.UTF-8", "fr:de_AT::de"),
              List({"fr", "de_AT", "de", "de_DE"}));
    // A C or POSIX locale, or no locale at all, yields no candidates even when LANGUAGE is set.
    EXPECT_EQ(LanguageCandidates(nullptr, nullptr, "C.UTF-8", "de"), List());
    EXPECT_EQ(LanguageCandidates("POSIX", nullptr, "de_DE", "de"), List());
    EXPECT_EQ(LanguageCandidates(nullptr, nullptr, nullptr, "de"), List());
    // A modifier is tried first; names that could leave the directory never.
    EXPECT_EQ(LanguageCandidates(nullptr, nullptr, "sr_RS.UTF-8@latin", nullptr),
              List({"sr_RS@latin", "sr@latin", "sr_RS", "sr"}));
    // The "../../etc/x" entry is dropped while "fr" from the same list is kept.
    EXPECT_EQ(LanguageCandidates(nullptr, nullptr, "de_DE", "../../etc/x:fr"),
              List({"fr", "de_DE", "de"}));
    // The language is placed before the file's extension.
    EXPECT_EQ(LanguageStringsPath("/opt/app/wreckpost.ini", "de"), "/opt/app/wreckpost.de.ini");
}

TEST(StringTableOrder, KeysCompareAsUnsignedBytes) {
    // Byte order puts "A" (0x41) before "z" (0x7a) before the UTF-8 e-acute, whose first byte 0xc3
    // is above 0x7f.
    StringTable table = Parse("\xc3\xa9=1\nz=2\nA=3\n", false);
    std::string keys;
    for (const auto& entry : table) keys += entry.first + ",";
    EXPECT_EQ(keys, "A,z,\xc3\xa9,");
}

TEST(FormatLocalized, SubstitutesOnlyStringConversions) {
    EXPECT_EQ(FormatLocalized("Restart %s", {"App"}, 4096), "Restart App");
    EXPECT_EQ(FormatLocalized("%s and %s", {"a", "b"}, 4096), "a and b");
    EXPECT_EQ(FormatLocalized("100%% %s", {"sure"}, 4096), "100% sure");
    // Stray conversions and a "%s" with no argument left stay literal.
    EXPECT_EQ(FormatLocalized("%n%d%x %s %s %", {"one"}, 4096), "%n%d%x one %s %");
    // Arguments are never re-scanned.
    EXPECT_EQ(FormatLocalized("[%s]", {"%s%n"}, 4096), "[%s%n]");
    EXPECT_EQ(FormatLocalized("no conversion", {"x"}, 4096), "no conversion");
}

// The third argument acts as a buffer size that counts a terminator: with 4096, "ab" plus 5000 x's
// is cut to 4095 characters, and "abc" with size 3 keeps "ab".
TEST(FormatLocalized, CutsLikeAFixedBuffer) {
    std::string longName(5000, 'x');
    std::string result = FormatLocalized("ab%s", {longName}, 4096);
    EXPECT_EQ(result.size(), 4095u);
    EXPECT_EQ(result.substr(0, 3), "abx");
    EXPECT_EQ(FormatLocalized("abc", {}, 3), "ab");
}


class ProductNames : public ::testing::Test {
protected:
    void SetUp() override {
        // Reset first so run state left by another test cannot leak into these templates.
        ResetRunState();
        localizedStrings["WreckpostVendorTitle"] = "%s Reporter";
        localizedStrings["WreckpostTitle"] = "Reporter";
        localizedStrings["WreckpostProductErrorText2"] = "%s failed: %s";
        localizedStrings["WreckpostErrorText"] = "Failed: %s";
        localizedStrings["WreckpostDescriptionText2"] = "%s crashed.";
        localizedStrings["CheckSendReport"] = "Tell %s";
        localizedStrings["CheckAllowEmail"] = "%s may mail me";
        localizedStrings["Restart"] = "Restart %s";
        localizedStrings["Quit2"] = "Quit %s";
        localizedStrings["ErrorEndOfLife"] = "%s is too old";
        localizedStrings["Details"] = "Details %s";
    }
    void TearDown() override { ResetRunState(); }
};

TEST_F(ProductNames, FillsProductAndVendorAndLeavesMessageSlot) {
    // Traced: WreckpostVendorTitle "%s Reporter" filled with Acme becomes WreckpostTitle, and the
    // two-slot WreckpostProductErrorText2 takes MyApp in its first slot and keeps its second %s
    // for the message as WreckpostErrorText. CheckSendReport and CheckAllowEmail take the vendor,
    // the others the product, and Details is not substituted.
    ApplyProductNames("MyApp", "Acme");
    EXPECT_EQ(localizedStrings["WreckpostTitle"], "Acme Reporter");
    EXPECT_EQ(localizedStrings["WreckpostErrorText"], "MyApp failed: %s");
    EXPECT_EQ(localizedStrings["WreckpostDescriptionText2"], "MyApp crashed.");
    EXPECT_EQ(localizedStrings["CheckSendReport"], "Tell Acme");
    EXPECT_EQ(localizedStrings["CheckAllowEmail"], "Acme may mail me");
    EXPECT_EQ(localizedStrings["Restart"], "Restart MyApp");
    EXPECT_EQ(localizedStrings["Quit2"], "Quit MyApp");
    EXPECT_EQ(localizedStrings["ErrorEndOfLife"], "MyApp is too old");
    EXPECT_EQ(localizedStrings["Details"], "Details %s");
}

TEST_F(ProductNames, SingleConversionWrapperIsTakenUnchanged) {
    // A wrapper holding one %s is copied to WreckpostErrorText unchanged, because filling it would
    // use up the message slot.
    localizedStrings["WreckpostProductErrorText2"] = "Problem: %s";
    ApplyProductNames("MyApp", "Acme");
    EXPECT_EQ(localizedStrings["WreckpostErrorText"], "Problem: %s");
}

TEST_F(ProductNames, WrapperTestCountsThePercentSText) {
    // "%%s" holds the text "%s", so this wrapper has two and is formatted:
    // the "%%" becomes "%", leaving "%s" for the message.
    localizedStrings["WreckpostProductErrorText2"] = "%%s in %s";
    ApplyProductNames("MyApp", "Acme");
    EXPECT_EQ(localizedStrings["WreckpostErrorText"], "%s in MyApp");
    // Here '%' is followed by a space, so only one %s is counted and the wrapper is taken
    // unchanged.
    localizedStrings["WreckpostProductErrorText2"] = "100% sure: %s";
    ApplyProductNames("MyApp", "Acme");
    EXPECT_EQ(localizedStrings["WreckpostErrorText"], "100% sure: %s");
}

TEST_F(ProductNames, HostileNamesAndFormatsStayLiteral) {
    // Names are inserted once and never rescanned, and %n and %d in the template stay literal
    // since only %s is filled.
    localizedStrings["Restart"] = "%n%d Restart %s";
    ApplyProductNames("%s%n", "%x");
    EXPECT_EQ(localizedStrings["Restart"], "%n%d Restart %s%n");
    EXPECT_EQ(localizedStrings["WreckpostTitle"], "%x Reporter");
    EXPECT_EQ(localizedStrings["WreckpostErrorText"], "%s%n failed: %s");
}

class SettingsFile : public ::testing::Test {
protected:
    // The scratch member is built before SetUp runs, so its path is ready here.
    void SetUp() override { settingsPath = scratch.path(); }
    ScratchDir scratch;
};

TEST_F(SettingsFile, WritesHeaderAndEscapedEntriesInKeyOrder) {
    // Entries come out in key order under the section header, booleans as 1 or 0, and Email's tab
    // and backslash as "\t" and "\\", which read back decoded.
    DialogChoices choices;
    choices.emailHintShown = false;
    choices.email = "me@example.org\tx\\y";
    choices.emailMe = true;
    // hasIncludeUrl says the include-address box existed, so IncludeURL is written from
    // includeUrl.
    choices.hasIncludeUrl = true;
    choices.includeUrl = false;
    choices.submitReport = true;
    SaveSettingsChoices(choices);
    EXPECT_EQ(ReadText(SettingsFilePath()),
              "[Wreck Post]\nEmail=me@example.org\\tx\\\\y\nEmailMe=1\nIncludeURL=0\nSubmitReport=1\n");
    StringTable table;
    ASSERT_TRUE(ReadSettingsFile(table));
    EXPECT_EQ(table["Email"], "me@example.org\tx\\y");
}

TEST_F(SettingsFile, KeepsForeignEntriesDropsEmailUnderHintAndSkipsMissingUrlBox) {
    // Unknown keys Foo and Zed keep their escaped values; with the hint shown the old Email entry
    // is removed, and without the box the old IncludeURL=1 stays as it was.
    WriteText(SettingsFilePath(), "[Wreck Post]\nEmail=old@x\nFoo=1\nIncludeURL=1\nZed=a\\nb\n");
    DialogChoices choices;  // hint shown, no include-address box
    SaveSettingsChoices(choices);
    EXPECT_EQ(ReadText(SettingsFilePath()),
              "[Wreck Post]\nEmailMe=0\nFoo=1\nIncludeURL=1\nSubmitReport=0\nZed=a\\nb\n");
}

TEST_F(SettingsFile, ReadingMissingFileFailsAndWriteFailureKeepsOldFile) {
    StringTable table;
    EXPECT_FALSE(ReadSettingsFile(table));
    // With a settings directory that does not exist the save writes nothing and reports no error,
    // and WriteSettingsTable returns false.
    settingsPath = scratch / "missing";
    SaveSettingsChoices(DialogChoices());  // silently nothing
    EXPECT_FALSE(IsRegularFile(SettingsFilePath()));
    EXPECT_FALSE(WriteSettingsTable(scratch / "missing/wreckpost.ini", table));
}

TEST_F(SettingsFile, RewriteReplacesFileSoAnOpenReaderKeepsOldContents) {
    const std::string old = "[Wreck Post]\nEmailMe=1\nFoo=bar\n";
    WriteText(SettingsFilePath(), old);
    // Opened before the save, this stream still refers to the old file after the save replaces it.
    std::ifstream reader(SettingsFilePath(), std::ios::binary);
    ASSERT_TRUE(reader.is_open());
    DialogChoices choices;
    choices.submitReport = true;
    SaveSettingsChoices(choices);
    // Writing in place with truncation would leave this reader with nothing.
    std::ostringstream seen;
    seen << reader.rdbuf();
    EXPECT_EQ(seen.str(), old);
    // Foo is kept, and EmailMe is rewritten from the default choices.
    EXPECT_EQ(ReadText(SettingsFilePath()), "[Wreck Post]\nEmailMe=0\nFoo=bar\nSubmitReport=1\n");
}
