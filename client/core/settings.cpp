/*
 * Reads, merges and rewrites the dialog settings file. The file is read unescaped and written
 * escaped, so values round-trip through EscapeValue and UnescapeValue.
 */
#include "core/settings.h"

#include <fstream>

#include "core/report_files.h"
#include "core/run_state.h"

std::string SettingsFilePath() {
    return settingsPath + "/wreckpost.ini";
}

bool ReadSettingsFile(StringTable& table) {
    std::ifstream in(SettingsFilePath());
    if (!in.is_open()) return false;
    ReadStrings(in, table, true);
    return true;
}

static const char* Flag(bool value) {
    return value ? "1" : "0";
}

void SaveSettingsChoices(const DialogChoices& choices) {
    StringTable table;
    // A missing file leaves the table empty, so the save still writes a new file. Keys already in
    // the file that the dialog does not own are kept.
    ReadSettingsFile(table);
    // While the entry shows its hint, its text is not an address, so the stored Email key is
    // removed instead of saved.
    if (choices.emailHintShown)
        table.erase("Email");
    else
        table["Email"] = choices.email;
    table["EmailMe"] = Flag(choices.emailMe);
    // Without the box, any IncludeURL value already stored is left as it was.
    if (choices.hasIncludeUrl) table["IncludeURL"] = Flag(choices.includeUrl);
    table["SubmitReport"] = Flag(choices.submitReport);
    WriteSettingsTable(SettingsFilePath(), table);
}

std::string SettingsText(const StringTable& table) {
    std::string contents = "[Wreck Post]\n";
    for (const auto& entry : table) contents += entry.first + "=" + EscapeValue(entry.second) + "\n";
    return contents;
}

bool WriteSettingsTable(const std::string& path, const StringTable& table) {
    return WriteFileAtomically(path, SettingsText(table));
}
