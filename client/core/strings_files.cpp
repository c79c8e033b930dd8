/*
 * Builds an ordered list of language file names from the locale environment, then loads the
 * interface strings in layers: English, then at most one translation, then an optional override
 * file. Each later file replaces keys of the earlier ones. LanguageCandidates turns the
 * environment into de-duplicated names that are safe to use in a file name. LanguageStringsPath
 * turns one name into a path, and ReadLocalizedStrings walks the list.
 */
#include "core/strings_files.h"

#include <cctype>
#include <cstdlib>
#include <fstream>

#include "core/programs.h"
#include "core/report_files.h"
#include "core/run_state.h"

namespace {

bool IsSet(const char* value) {
    return value && value[0] != '\0';
}

bool IsPlainLocale(const std::string& locale) {
    // Matches "C", "POSIX" and any "C.<codeset>" such as "C.UTF-8".
    return locale == "C" || locale == "POSIX" || locale.compare(0, 2, "C.") == 0;
}

// A language name becomes part of a file name: letters, digits, "_", "-"
// and "@" only.
bool IsSafeName(const std::string& name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '@'))
            return false;
    return true;
}

// Trace for "sr_RS.UTF-8@latin": the modifier is "@latin", rest "sr_RS.UTF-8" is cut at '.' to
// "sr_RS", and the language is "sr". The variants are "sr_RS@latin", "sr@latin", "sr_RS", "sr".
// Without a '_', rest and language are equal, and the seen check drops the repeat.
void AddVariants(const std::string& name, std::vector<std::string>& out) {
    std::string rest = name, modifier;
    size_t at = rest.find('@');
    if (at != std::string::npos) {
        modifier = rest.substr(at);
        rest.resize(at);
    }
    size_t dot = rest.find('.');
    if (dot != std::string::npos) rest.resize(dot);
    std::string language = rest.substr(0, rest.find('_'));
    std::vector<std::string> variants;
    if (!modifier.empty()) variants = {rest + modifier, language + modifier};
    variants.push_back(rest);
    variants.push_back(language);
    for (const std::string& variant : variants) {
        // Skips names with a '/' or '.', and plain locales produced by stripping, such as "C" left
        // from "C.UTF-8".
        if (!IsSafeName(variant) || IsPlainLocale(variant)) continue;
        bool seen = false;
        for (const std::string& earlier : out) seen = seen || earlier == variant;
        if (!seen) out.push_back(variant);
    }
}

bool IsEnglish(const std::string& name) {
    // Matches "en" and names with an English territory or modifier, but not "eng".
    return name == "en" || name.compare(0, 3, "en_") == 0 || name.compare(0, 3, "en@") == 0;
}

}  // namespace

std::vector<std::string> LanguageCandidates(const char* lcAll, const char* lcMessages,
                                            const char* lang, const char* language) {
    // LANGUAGE is consulted only after a usable locale is found. With LANG=C it is ignored
    // entirely.
    const char* chosen = IsSet(lcAll) ? lcAll : IsSet(lcMessages) ? lcMessages : lang;
    std::vector<std::string> candidates;
    if (!IsSet(chosen) || IsPlainLocale(chosen)) return candidates;
    if (IsSet(language)) {
        std::string list = language;
        size_t start = 0;
        // The <= test with start = end + 1 visits every field, including empty ones from "::" or a
        // trailing ':', which end > start then skips. For example, "de:fr" gives the fields "de"
        // and "fr".
        while (start <= list.size()) {
            size_t end = list.find(':', start);
            if (end == std::string::npos) end = list.size();
            if (end > start) AddVariants(list.substr(start, end - start), candidates);
            start = end + 1;
        }
    }
    AddVariants(chosen, candidates);
    return candidates;
}

std::string LanguageStringsPath(const std::string& englishPath, const std::string& language) {
    std::string base = englishPath;
    // Only a final ".ini" is removed. "wreckpost.ini" with "de" gives "wreckpost.de.ini"; a path
    // without ".ini" just gets ".de.ini" appended.
    if (base.size() >= 4 && base.compare(base.size() - 4, 4, ".ini") == 0) base.resize(base.size() - 4);
    return base + "." + language + ".ini";
}

bool ReadLocalizedStrings() {
    std::string englishPath = ProgramPath() + ".ini";
    std::ifstream strings(englishPath);
    if (!strings.is_open()) return false;
    ReadStrings(strings, localizedStrings, true);

    // One language file over the English one: the first the session wants
    // and that exists. English wanted first means no other language at all.
    for (const std::string& language :
         LanguageCandidates(getenv("LC_ALL"), getenv("LC_MESSAGES"), getenv("LANG"),
                            getenv("LANGUAGE"))) {
        // Stopping at the first English name means a preference list such as "en:de" keeps the
        // English texts even when a German file exists.
        if (IsEnglish(language)) break;
        std::string path = LanguageStringsPath(englishPath, language);
        if (!IsRegularFile(path)) continue;
        std::ifstream translated(path);
        if (!translated.is_open()) continue;
        ReadStrings(translated, localizedStrings, true);
        // Only the first translation that exists and opens is layered in.
        break;
    }

    // The override is read last, so its keys beat both the English and the translated texts.
    if (IsEnvSet("ORV_WRECKPOST_STRINGS_OVERRIDE")) {
        std::string overridePath = GetEnv("ORV_WRECKPOST_STRINGS_OVERRIDE");
        if (IsRegularFile(overridePath)) {
            std::ifstream overrides(overridePath);
            if (overrides.is_open()) ReadStrings(overrides, localizedStrings, true);
        }
    }
    return true;
}
