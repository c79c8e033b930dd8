/*
 * Renders the symbol store's stored files and its most-wanted missing modules, each both as an
 * HTML page and as a JSON object. The pages escape every cell through Cell and format times for
 * reading. The JSON twins carry the same fields with ISO times and 64-bit integers. Each page ends
 * with a link to its JSON twin.
 */
#include "symbol_views.h"

#include "html.h"

namespace wreckyard::web {

namespace {

// Switches unit at ten of the smaller unit and truncates. 10239 bytes prints "10239 B", 10240
// prints "10 KiB", and a little over 15 MiB prints "15 MiB".
std::string Size(int64_t bytes) {
  if (bytes < 10 * 1024) return std::to_string(bytes) + " B";
  if (bytes < 10 * 1024 * 1024) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes / (1024 * 1024)) + " MiB";
}

// Text is always escaped, but the css class is written as given. Every call here passes a literal
// class name.
std::string Cell(const std::string& text, const char* css = nullptr) {
  return std::string("<td") + (css ? std::string(" class=\"") + css + "\"" : "") + ">" + Escape(text) + "</td>";
}

}  // namespace

std::string SymbolsPage(const std::vector<StoredSymbols>& files) {
  std::string body = "<h1>Symbols</h1><p>Debug files and binaries by build id, uploaded with "
                     "<code>wreckyard upload-symbols</code> or <code>POST /api/symbols</code>; debuggers fetch them "
                     "from <code>/buildid/ID/debuginfo</code>. " +
                     Link("/symbols/missing", "Most wanted missing symbols") + ".</p>";
  // An empty list gets a message instead of an empty table; the JSON link follows in both cases.
  if (files.empty()) {
    body += "<p class=\"empty\">No symbols stored yet.</p>";
  } else {
    body += "<table class=\"symbols\"><thead><tr><th>Module</th><th>Build id</th><th>Kind</th><th>Size</th>"
            "<th>Uploaded</th><th>Reports</th></tr></thead><tbody>";
    for (const StoredSymbols& f : files)
      body += "<tr>" + Cell(f.module_name) + Cell(f.build_id, "addr") + Cell(f.kind) + Cell(Size(f.size), "num") +
              Cell(FormatTime(f.uploaded_at)) + Cell(std::to_string(f.reports), "num") + "</tr>";
    body += "</tbody></table>";
  }
  body += "<p class=\"twin\">" + Link("/api/symbols", "This list as JSON") + "</p>";
  return Document("Symbols", body);
}

Json::Value SymbolsJson(const std::vector<StoredSymbols>& files) {
  Json::Value out(Json::objectValue), list(Json::arrayValue);
  for (const StoredSymbols& f : files) {
    Json::Value row(Json::objectValue);
    row["module"] = f.module_name;
    row["build_id"] = f.build_id;
    row["kind"] = f.kind;
    // Size and report counts go out as 64-bit integers. Times go out as ISO strings instead of the
    // page's readable form.
    row["size"] = Json::Int64(f.size);
    row["uploaded_at"] = FormatIsoTime(f.uploaded_at);
    row["reports"] = Json::Int64(f.reports);
    list.append(row);
  }
  out["symbols"] = list;
  return out;
}

std::string MissingSymbolsPage(const std::vector<WantedSymbols>& wanted) {
  std::string body = "<h1>Most wanted missing symbols</h1><p>Modules whose frames stayed unnamed, by how many "
                     "reports they left so. Uploading a module's debug file reprocesses those reports.</p>";
  if (wanted.empty()) {
    body += "<p class=\"empty\">No report is missing symbols.</p>";
  } else {
    body += "<table class=\"symbols\"><thead><tr><th>Module</th><th>Build id</th><th>Reports</th><th>Why</th>"
            "<th>Last seen</th></tr></thead><tbody>";
    // Each row shows the store's state string under "Why", escaped like every other cell.
    for (const WantedSymbols& w : wanted)
      body += "<tr>" + Cell(w.module_name) + Cell(w.build_id, "addr") + Cell(std::to_string(w.reports), "num") +
              Cell(w.state) + Cell(FormatTime(w.last_seen)) + "</tr>";
    body += "</tbody></table>";
  }
  body += "<p class=\"twin\">" + Link("/api/symbols/missing", "This list as JSON") + "</p>";
  return Document("Missing symbols", body);
}

Json::Value MissingSymbolsJson(const std::vector<WantedSymbols>& wanted) {
  Json::Value out(Json::objectValue), list(Json::arrayValue);
  for (const WantedSymbols& w : wanted) {
    Json::Value row(Json::objectValue);
    row["module"] = w.module_name;
    row["build_id"] = w.build_id;
    row["reports"] = Json::Int64(w.reports);
    row["state"] = w.state;
    row["last_seen"] = FormatIsoTime(w.last_seen);
    list.append(row);
  }
  // The rows sit under "missing" inside an object, as SymbolsJson puts its rows under "symbols",
  // not as a bare array.
  out["missing"] = list;
  return out;
}

}  // namespace wreckyard::web
