// Pieces more than one page uses: the filter form's fields and the list of
// reports.
#pragma once

#include "store/report_store.h"
#include "view_params.h"

#include <string>
#include <vector>

namespace wreckyard::web {

// Product, version, channel, days and since/until inputs (inside a GET form
// the caller opens). PRODUCTS offers the known choices.
std::string FilterFields(const ViewFilter& view, const std::vector<ProductVersion>& products);

// A text input NAME with VALUE.
std::string TextField(const char* label, const char* name, const std::string& value, const char* type = "text");

// Time, crash id (linked), signature (linked unless WITH_SIGNATURE is false),
// product, version, build, channel, status; one extra column per name in
// EXTRA_HEADINGS filled from EXTRA (HTML cells, already escaped) row by row.
std::string ReportTable(const std::vector<ReportBrief>& reports, const ViewFilter& view, bool with_signature,
                        const std::vector<std::string>& extra = {}, const char* extra_heading = nullptr);

// The status word, styled by its kind.
std::string StatusBadge(ReportStatus status);

}  // namespace wreckyard::web
