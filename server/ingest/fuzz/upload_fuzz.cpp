// libFuzzer target: an upload body through the checks POST /submit runs on
// its parts (UploadParts), in memory. The input is a multipart body as the
// client sends it; the boundary is its first line. The parts are cut out
// here (the server's own multipart reader is inside the HTTP library and
// not reachable on its own) and their data handed over in chunks of
// varying size, as a socket would. Small limits keep every limit reachable.
#include "json_depth.h"
#include "upload_parts.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using wreckyard::UploadLimits;
using wreckyard::UploadParts;

namespace {

const UploadLimits kLimits{16 * 1024, 4 * 1024, 16};

// The value of attribute (name="...") in a Content-Disposition line.
std::string Attribute(const std::string& headers, const std::string& attribute) {
  std::string key = " " + attribute + "=\"";
  size_t at = headers.find(key);
  if (at == std::string::npos) {
    key = ";" + attribute + "=\"";
    at = headers.find(key);
  }
  if (at == std::string::npos) return "";
  size_t start = at + key.size(), end = headers.find('"', start);
  return end == std::string::npos ? "" : headers.substr(start, end - start);
}

struct Seen {
  std::string extra, dump;
};

// Hands data to the parts in chunks of 1, 3, 64 and 4096 bytes in turn;
// false once the parts want no more of the body.
bool Deliver(UploadParts& parts, const std::string& data, size_t& turn, Seen& seen) {
  static const size_t kChunks[] = {1, 3, 64, 4096};
  for (size_t at = 0; at < data.size();) {
    size_t n = std::min(kChunks[turn++ % 4], data.size() - at);
    UploadParts::Slot keep;
    bool read_on = parts.OnData(data.data() + at, n, &keep);
    if (!read_on) {
      if (parts.status() != 413) abort();
      return false;
    }
    if (keep == UploadParts::kMinidump) seen.dump.append(data, at, n);
    if (keep != UploadParts::kNothing && parts.status()) abort();
    at += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string body(reinterpret_cast<const char*>(bytes), size);
  size_t line_end = body.find("\r\n");
  if (line_end == std::string::npos || line_end < 3 || body.compare(0, 2, "--") != 0) return -1;
  const std::string delimiter = "\r\n" + body.substr(0, line_end);
  UploadParts parts(kLimits);
  Seen seen;
  size_t turn = 0;
  bool extra_part = false;
  size_t at = line_end + 2;
  bool read_on = true;
  while (read_on && at < body.size()) {
    size_t headers_end = body.find("\r\n\r\n", at);
    if (headers_end == std::string::npos) break;
    std::string headers = body.substr(at, headers_end - at);
    size_t data_start = headers_end + 4;
    size_t data_end = std::min(body.find(delimiter, data_start), body.size());
    std::string name = Attribute(headers, "name");
    UploadParts::Slot slot = parts.OnPart(name, Attribute(headers, "filename"));
    if (parts.status() && slot != UploadParts::kNothing) abort();
    if (!parts.status() && name == "extra") extra_part = true;
    std::string data = body.substr(data_start, data_end - data_start);
    read_on = Deliver(parts, data, turn, seen);
    if (read_on && !parts.status() && name == "extra") seen.extra = data;
    at = data_end + delimiter.size();
    if (at >= body.size() || body.compare(at, 2, "--") == 0) break;
    at += 2;
  }
  if (parts.status()) {
    if (parts.reason().empty() || (parts.status() != 400 && parts.status() != 413)) abort();
    return 0;
  }
  Json::Value extra;
  std::string reason;
  if (!parts.Finish(&extra, &reason)) {
    if (reason.empty()) abort();
    return 0;
  }
  // An accepted upload: its "extra" is what its part held, an object within
  // the limits, and its minidump begins like one.
  if (!extra_part || parts.extra_text() != seen.extra) abort();
  if (parts.extra_text().size() > static_cast<size_t>(kLimits.max_extra_bytes)) abort();
  if (!wreckyard::JsonDepthWithin(parts.extra_text(), kLimits.max_json_depth)) abort();
  if (!extra.isObject() || !extra["ProductName"].isString() || extra["ProductName"].asString().empty()) abort();
  if (seen.dump.size() < 32 || seen.dump.compare(0, 4, "MDMP") != 0) abort();
  return 0;
}
