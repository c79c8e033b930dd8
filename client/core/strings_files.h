#pragma once
// Which strings files make up the interface texts: the English file beside
// the program, then the one for the session's language, then the override.
#include <string>
#include <vector>

// The language files to look for, most wanted first, as gettext chooses:
// the locale is the first set of lcAll, lcMessages and lang; a C or POSIX
// locale (or none) means English only. Otherwise the colon-separated
// preferences of language come before the locale. Each name is tried
// without its codeset, with and without its territory ("de_DE.UTF-8"
// gives "de_DE", then "de"; a modifier is kept first: "sr_RS@latin",
// "sr@latin", "sr_RS", "sr"). Names that could leave the directory or
// that repeat an earlier one are dropped. Null arguments count as unset.
std::vector<std::string> LanguageCandidates(const char* lcAll, const char* lcMessages,
                                            const char* lang, const char* language);

// The file for one language: the English file's path with the language
// before ".ini" (wreckpost.de.ini beside wreckpost.ini).
std::string LanguageStringsPath(const std::string& englishPath, const std::string& language);

// Fills localizedStrings from ProgramPath() + ".ini", then the first
// language file of the session that exists (none when English comes first),
// then ORV_WRECKPOST_STRINGS_OVERRIDE. False when the English file cannot
// be read.
bool ReadLocalizedStrings();
