#pragma once
// Ordered key=value tables: localized texts, settings, the upload file table
// and the server's answer all share one line format.
#include <istream>
#include <map>
#include <string>

// std::string compares through char_traits<char>, which orders bytes as
// unsigned values, so the map is in plain byte-wise key order.
typedef std::map<std::string, std::string> StringTable;

// Reads key=value lines from the stream into the table (later keys replace
// earlier ones). With unescape, "\\", "\t" and "\n" escapes in values are
// decoded and any other backslash pair is dropped.
void ReadStrings(std::istream& stream, StringTable& table, bool unescape);

// The value escapes, as the reader decodes them and the settings writer
// produces them.
std::string UnescapeValue(const std::string& value);
std::string EscapeValue(const std::string& value);
