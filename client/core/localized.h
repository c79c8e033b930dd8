#pragma once
// Localized interface texts and the safe substitution of names into them.
#include <string>
#include <vector>

#include "core/string_table.h"

// Substitutes args, in order, for the "%s" conversions of a localized value
// and turns "%%" into "%". Anything else (a stray "%n", "%d", a "%s" with no
// argument left) is copied literally, so a translated value can never make
// the program read arguments that were not passed. The result is cut to
// bufferSize - 1 bytes, as a printf into a buffer of that size would be.
std::string FormatLocalized(const std::string& format, const std::vector<std::string>& args,
                            size_t bufferSize);

// Number of times the text "%s" occurs in a value.
int CountPercentS(const std::string& format);

// Fills the product and vendor names into the texts that carry them.
void ApplyProductNames(const std::string& product, const std::string& vendor);
