/*
 * Implements the key=value line reader and the value escaping that every string table shares.
 */
#include "core/string_table.h"

std::string UnescapeValue(const std::string& value) {
    std::string result;
    result.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c != '\\') {
            result += c;
            continue;
        }
        // For the value "a\", the loop ends after "a".
        if (i + 1 >= value.size()) break;  // a trailing backslash is dropped
        char next = value[++i];
        if (next == '\\')
            result += '\\';
        else if (next == 't')
            result += '\t';
        else if (next == 'n')
            result += '\n';
        // any other pair stands for nothing
    }
    return result;
}

std::string EscapeValue(const std::string& value) {
    std::string result;
    result.reserve(value.size());
    for (char c : value) {
        if (c == '\\')
            result += "\\\\";
        else if (c == '\t')
            result += "\\t";
        else if (c == '\n')
            result += "\\n";
        else
            result += c;
    }
    return result;
}

void ReadStrings(std::istream& stream, StringTable& table, bool unescape) {
    std::string line;
    // std::getline removes only '\n', so lines ending in CRLF keep a trailing '\r' in their
    // values.
    while (std::getline(stream, line)) {
        // Only the first '=' splits the line, so "k=a=b" stores "a=b" under "k". Lines without
        // '=', such as the "[Wreck Post]" header, are skipped, and "=x" stores under the empty
        // key.
        size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string value = line.substr(equals + 1);
        table[line.substr(0, equals)] = unescape ? UnescapeValue(value) : value;
    }
}
