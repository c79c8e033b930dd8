#pragma once
// The dialog settings file "wreckpost.ini" in the crash data directory.
#include <string>

#include "core/string_table.h"

// The state of the dialog controls that the settings file remembers.
struct DialogChoices {
    bool emailHintShown = true;   // the e-mail entry shows its hint text
    std::string email;            // the entry's text
    bool emailMe = false;
    bool hasIncludeUrl = false;   // the include-address box exists
    bool includeUrl = false;
    bool submitReport = false;
};

// settingsPath + "/wreckpost.ini".
std::string SettingsFilePath();

// Reads the settings file (unescaped); false when it cannot be opened.
bool ReadSettingsFile(StringTable& table);

// Merges the choices into the existing settings file and rewrites it
// atomically; fails silently. SaveSettings() of the dialog collects the
// choices from its widgets and calls this.
void SaveSettingsChoices(const DialogChoices& choices);

// Writes "[Wreck Post]" and the escaped entries in key order to a temporary
// file beside path and renames it over path. False on any failure, in which
// case path is left as it was.
bool WriteSettingsTable(const std::string& path, const StringTable& table);
// The text that writes: the header line, then key=escaped value lines.
std::string SettingsText(const StringTable& table);
