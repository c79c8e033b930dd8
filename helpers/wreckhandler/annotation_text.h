// The crash annotation file's JSON text, built before any crash.
#pragma once
#include <string>
#include <utility>
#include <vector>

using AnnotationList = std::vector<std::pair<std::string, std::string>>;

// A JSON string literal for value, quotes included.
std::string JsonQuote(const std::string& value);
// Splits {"a":"1",...,"<timeName>":"<time>",...} around the time's digits
// so the handler only has to write the three pieces. The time member comes
// last; annotations named timeName are dropped from the list.
void ComposeAnnotationText(const AnnotationList& annotations, const std::string& timeName, std::string& before,
                           std::string& after);
