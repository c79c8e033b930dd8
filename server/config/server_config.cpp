/*
 * Loads DIR/wreckyard.conf into a ServerConfig, and writes a fully commented default file when it
 * cannot be opened. One IntKeys table serves two purposes: it parses and bounds-checks the 64-bit
 * integer keys, and it produces their part of the default text. Each entry's field accessor
 * returns a reference into whichever config it is given. The remaining keys (max_json_depth,
 * workers, debuginfod_urls, public_url and the accept_rate keys) are handled one by one. Reading
 * stops at the first bad line, with an error prefixed by that line's number, and any key absent
 * from the file keeps its struct default.
 */
#include "server_config.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

namespace wreckyard {

namespace {

// Only space, tab and CR count as whitespace; a line that is all whitespace becomes "".
std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

// strtoll sets ERANGE on overflow, and end must reach the NUL, so "12k" or "1e3" are rejected.
// *out is written only on success, so a bad value leaves the field unchanged.
bool ParseInt(const std::string& text, int64_t low, int64_t high, int64_t* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long value = strtoll(text.c_str(), &end, 10);
  if (errno || *end || value < low || value > high) return false;
  *out = value;
  return true;
}

// The check is written as !(in range) so that a NaN, which fails every comparison, is rejected
// too. "0.25" passes; "1.5" and "-0" followed by text do not.
bool ParseRate(const std::string& text, double* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  double value = strtod(text.c_str(), &end);
  if (*end || !(value >= 0 && value <= 1)) return false;
  *out = value;
  return true;
}

// The note may hold "\n# " so that it continues as further comment lines in the default file.
struct IntKey {
  const char* name;
  int64_t low, high;
  std::function<int64_t&(ServerConfig&)> field;
  const char* note;
};


std::vector<IntKey> IntKeys() {
  return {
      {"max_report_bytes", 1024, int64_t(1) << 40, [](ServerConfig& c) -> int64_t& { return c.max_report_bytes; },
       "largest POST /submit accepted (after gzip); larger ones get 413"},
      {"max_extra_bytes", 64, int64_t(1) << 32, [](ServerConfig& c) -> int64_t& { return c.max_extra_bytes; },
       "largest \"extra\" part (and crash ping) accepted; larger ones get 413"},
      {"retention_days", 1, 100000, [](ServerConfig& c) -> int64_t& { return c.retention_days; },
       "raw dumps older than this many days are deleted; processed data stays"},
      {"keep_reports_days", 0, 100000, [](ServerConfig& c) -> int64_t& { return c.keep_reports_days; },
       "whole reports (and their counts) older than this many days are deleted, a day at a time;\n"
       "# 0 keeps them for ever"},
      {"walk_cpu_seconds", 1, 3600, [](ServerConfig& c) -> int64_t& { return c.walk_cpu_seconds; },
       "CPU seconds one dump's walk may use"},
      {"walk_memory_mib", 64, 1 << 20, [](ServerConfig& c) -> int64_t& { return c.walk_memory_mib; },
       "address space of the walking child, in MiB"},
      {"walk_timeout_seconds", 1, 86400, [](ServerConfig& c) -> int64_t& { return c.walk_timeout_seconds; },
       "wall-clock seconds one dump's walk may take"},
      {"lease_seconds", 1, 86400, [](ServerConfig& c) -> int64_t& { return c.lease_seconds; },
       "seconds a worker holds a report; one whose worker died goes back to the queue after this\n"
       "# (keep it above walk_timeout_seconds; after 3 tries the report is marked failed)"},
      {"max_symbol_bytes", 1024, int64_t(1) << 40, [](ServerConfig& c) -> int64_t& { return c.max_symbol_bytes; },
       "largest debug file or binary POST /api/symbols accepts"},
      {"debuginfod_timeout_seconds", 1, 600, [](ServerConfig& c) -> int64_t& { return c.debuginfod_timeout_seconds; },
       "seconds one debuginfod look-up may take"},
      {"debuginfod_retry_seconds", 0, 86400 * 30,
       [](ServerConfig& c) -> int64_t& { return c.debuginfod_retry_seconds; },
       "a failed debuginfod look-up of a build id is not repeated for this many seconds"},
  };
}

// Integer defaults are read from a freshly built ServerConfig through the same accessors, so the
// written file follows the struct's initializers. Every key line starts with '#', so loading this
// text changes nothing.
std::string DefaultText() {
  ServerConfig defaults;
  std::ostringstream text;
  text << "# wreckyard configuration: key = value; a '#' line is a comment.\n"
          "# Every key is shown at its default; remove the '#' to change one.\n\n";
  for (IntKey& key : IntKeys())
    text << "# " << key.note << "\n#" << key.name << " = " << key.field(defaults) << "\n\n";
  text << "# deepest nesting of objects and arrays in \"extra\" and in a crash ping\n#max_json_depth = "
       << defaults.max_json_depth << "\n\n"
       << "# share (0..1) of reports kept; Throttleable=0 reports are always kept\n#accept_rate = 1\n"
       << "# the same for one product (its ProductName)\n#accept_rate.MyApp = 0.25\n\n"
       << "# dumps walked at once\n#workers = " << defaults.workers << "\n\n"
       << "# debuginfod servers asked for symbols the store lacks (space-separated);\n"
       << "# unset: DEBUGINFOD_URLS of the environment; empty: none\n#debuginfod_urls = https://debuginfod.example.org\n"
       << "\n"
       << "# the address clients reach this server at, when a proxy stands in front\n"
       << "# (the report links in answers use it)\n#public_url = https://crashes.example.com\n";
  return text.str();
}

}  // namespace

bool LoadConfig(const std::string& data_dir, ServerConfig* config, std::string* error) {
  std::string path = data_dir + "/wreckyard.conf";
  std::ifstream in(path);
  if (!in) {
    std::ofstream out(path);
    out << DefaultText();
    if (!out.flush()) {
      *error = "cannot write " + path;
      return false;
    }
    return true;
  }
  std::vector<IntKey> int_keys = IntKeys();
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // The line number counts comment and blank lines too, so it matches the line in the file.
    std::string where = "wreckyard.conf:" + std::to_string(number) + ": ";
    line = Trim(line);
    // '#' starts a comment only at the start of a line. "workers = 4 # note" keeps "4 # note" as
    // the value and fails to parse.
    if (line.empty() || line[0] == '#') continue;
    // The split is at the first '=', so a value may itself contain '='.
    size_t equals = line.find('=');
    if (equals == std::string::npos) {
      *error = where + "expected key = value";
      return false;
    }
    std::string key = Trim(line.substr(0, equals)), value = Trim(line.substr(equals + 1));
    bool known = false, ok = false;
    for (IntKey& int_key : int_keys) {
      if (key != int_key.name) continue;
      known = true;
      ok = ParseInt(value, int_key.low, int_key.high, &int_key.field(*config));
      if (!ok)
        *error = where + key + " must be a whole number from " + std::to_string(int_key.low) + " to " +
                 std::to_string(int_key.high);
    }
    // These two fields are int rather than int64_t, so they are parsed into a temporary and cast.
    if (key == "max_json_depth" || key == "workers") {
      known = true;
      int64_t parsed = 0;
      ok = ParseInt(value, 1, key == "workers" ? 64 : 10000, &parsed);
      if (ok) (key == "workers" ? config->workers : config->max_json_depth) = static_cast<int>(parsed);
      if (!ok) *error = where + key + (key == "workers" ? " must be from 1 to 64" : " must be from 1 to 10000");
    } else if (key == "debuginfod_urls") {
      // Any value is accepted, including an empty one. The flag tells an explicit empty value
      // apart from an absent key.
      known = ok = true;
      config->debuginfod_urls = value;
      config->debuginfod_urls_set = true;
    } else if (key == "public_url") {
      known = true;
      size_t scheme = value.rfind("https://", 0) == 0 ? 8 : value.rfind("http://", 0) == 0 ? 7 : 0;
      while (value.size() > scheme && value.back() == '/') value.pop_back();
      ok = scheme && value.size() > scheme && value.find_first_of(" \t\"<>") == std::string::npos;
      if (ok) config->public_url = value;
      if (!ok) *error = where + "public_url must be an http:// or https:// URL";
    } else if (key == "accept_rate" || key.rfind("accept_rate.", 0) == 0) {
      known = true;
      double rate = 0;
      // "accept_rate." is 12 characters, so "accept_rate.MyApp" maps product "MyApp". An empty
      // product name is refused. A repeated key simply overwrites the earlier value.
      ok = ParseRate(value, &rate) && key != "accept_rate.";
      if (ok && key == "accept_rate") config->accept_rate = rate;
      if (ok && key != "accept_rate") config->product_accept_rate[key.substr(12)] = rate;
      if (!ok) *error = where + key + " must be a number from 0 to 1";
    }
    // An unknown key is an error rather than being ignored, so a misspelled key cannot silently
    // leave a default in place.
    if (!known) {
      *error = where + "unknown key \"" + key + "\"";
      return false;
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace wreckyard
