/*
 * Fills product and vendor names into entries of the shared localizedStrings table.
 * FormatLocalized expands only "%s" and "%%". ApplyProductNames builds WreckpostTitle from
 * WreckpostVendorTitle, builds WreckpostErrorText from a wrapper text, and rewrites the other keys
 * in place.
 */
#include "core/localized.h"

#include "core/run_state.h"

std::string FormatLocalized(const std::string& format, const std::vector<std::string>& args,
                            size_t bufferSize) {
    std::string result;
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        // A '%' that ends the format has no conversion after it and is copied as text.
        if (format[i] == '%' && i + 1 < format.size()) {
            char conversion = format[i + 1];
            if (conversion == '%') {
                result += '%';
                ++i;
                continue;
            }
            // With args {"X"}, the format "%s by %s" gives "X by %s", because the second
            // conversion has no argument left.
            if (conversion == 's' && next < args.size()) {
                result += args[next++];
                ++i;
                continue;
            }
        }
        result += format[i];
    }
    // A bufferSize of 4096 keeps at most 4095 bytes, and zero yields an empty string.
    size_t limit = bufferSize > 0 ? bufferSize - 1 : 0;
    if (result.size() > limit) result.resize(limit);
    return result;
}

int CountPercentS(const std::string& format) {
    // Counted as plain text: the wrapper's test is whether "%s" occurs twice,
    // so the "%s" of a "%%s" counts too.
    int count = 0;
    for (size_t at = format.find("%s"); at != std::string::npos; at = format.find("%s", at + 2)) ++count;
    return count;
}

static const size_t kLocalizedBuffer = 4096;

static void FormatInPlace(const char* key, const std::string& name) {
    localizedStrings[key] = FormatLocalized(localizedStrings[key], {name}, kLocalizedBuffer);
}

void ApplyProductNames(const std::string& product, const std::string& vendor) {
    localizedStrings["WreckpostTitle"] =
        FormatLocalized(localizedStrings["WreckpostVendorTitle"], {vendor}, kLocalizedBuffer);

    // The second "%s" is kept for NotifyError, which fills in the message.
    const std::string errorWrapper = localizedStrings["WreckpostProductErrorText2"];
    // A wrapper with fewer than two "%s" is stored unformatted, so no product name is put into it.
    if (CountPercentS(errorWrapper) >= 2)
        localizedStrings["WreckpostErrorText"] =
            FormatLocalized(errorWrapper, {product, "%s"}, kLocalizedBuffer);
    else
        localizedStrings["WreckpostErrorText"] = errorWrapper;

    FormatInPlace("WreckpostDescriptionText2", product);
    FormatInPlace("CheckSendReport", vendor);
    FormatInPlace("CheckAllowEmail", vendor);
    FormatInPlace("Restart", product);
    FormatInPlace("Quit2", product);
    FormatInPlace("ErrorEndOfLife", product);
}
