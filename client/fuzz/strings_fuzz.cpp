// libFuzzer target: the key=value reader shared by the interface strings,
// the settings file and the upload table, with what is done with its
// values: settings written back must read back as the same table, and
// localized formats take arguments without reading beyond them. The
// input's first line also stands for the locale variables.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "core/localized.h"
#include "core/settings.h"
#include "core/string_table.h"
#include "core/strings_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);

    StringTable raw, settings;
    std::istringstream rawIn(text), settingsIn(text);
    ReadStrings(rawIn, raw, false);
    ReadStrings(settingsIn, settings, true);
    if (raw.size() != settings.size()) abort();

    // The settings file as the dialog rewrites it reads back unchanged.
    StringTable again;
    std::istringstream written(SettingsText(settings));
    ReadStrings(written, again, true);
    if (again != settings) abort();

    const std::vector<std::string> args = {"Product%s", "%%", "Vendor"};
    for (const auto& entry : raw) {
        if (entry.first.find('=') != std::string::npos || entry.first.find('\n') != std::string::npos) abort();
        if (UnescapeValue(EscapeValue(entry.second)) != entry.second) abort();
        // Cut as a printf into a buffer that small would cut it.
        if (FormatLocalized(entry.second, args, 16).size() > 15) abort();
        // Empty arguments and "%%" only ever shorten a value.
        std::string whole = FormatLocalized(entry.second, {"", "", ""}, size_t{1} << 20);
        if (whole.size() > entry.second.size()) abort();
    }

    // The first line, cut in four, as LC_ALL, LC_MESSAGES, LANG and LANGUAGE.
    std::string first = text.substr(0, text.find('\n'));
    std::string vars[4];
    for (size_t i = 0, at = 0; i < 4 && at <= first.size(); ++i) {
        size_t end = i == 3 ? first.size() : std::min(first.find(' ', at), first.size());
        vars[i] = first.substr(at, end - at);
        at = end + 1;
    }
    std::vector<std::string> languages =
        LanguageCandidates(vars[0].empty() ? nullptr : vars[0].c_str(), vars[1].empty() ? nullptr : vars[1].c_str(),
                           vars[2].c_str(), vars[3].c_str());
    for (size_t i = 0; i < languages.size(); ++i) {
        const std::string& language = languages[i];
        if (language.empty() || language.find('/') != std::string::npos || language == "." || language == "..")
            abort();
        for (size_t j = 0; j < i; ++j)
            if (languages[j] == language) abort();
        std::string path = LanguageStringsPath("/opt/app/wreckpost.ini", language);
        if (path.compare(0, 9, "/opt/app/") != 0 || path.find('/', 9) != std::string::npos) abort();
    }
    return 0;
}
