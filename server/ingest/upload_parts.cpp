/*
 * Checks a multipart crash upload as it streams in: OnPart is called as each part begins, OnData
 * for each chunk of that part, and Finish once the whole body is read. A refusal through Fail
 * holds: the first status and reason are kept, current_ drops to kNothing, and later parts and
 * bytes are read on but kept nowhere. OnData still counts those bytes toward the report limit and
 * returns false once it is passed. The "extra" text is buffered here and parsed only in Finish,
 * while minidump and memory-report bytes go back to the caller through *keep; only the minidump's
 * first 32 bytes are kept here, for the header check.
 */
#include "upload_parts.h"

#include "json_depth.h"

#include <algorithm>
#include <memory>

namespace wreckyard {

namespace {

// OnData keeps at most this many minidump bytes, and Finish refuses a minidump shorter than this.
const size_t kMinidumpHeaderBytes = 32;

}  // namespace

bool SafeFileName(const std::string& name) {
  // Only "." and ".." by themselves are refused; "..." passes, and so does an empty name, as for a
  // part sent without a file name.
  if (name == "." || name == "..") return false;
  // Both slash kinds, C0 control bytes and DEL are refused; bytes 0x80 and above pass, so UTF-8
  // names are accepted.
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  return true;
}

UploadParts::Slot UploadParts::OnPart(const std::string& name, const std::string& filename) {
  // Reset before any early return, so that no refusal path leaves bytes routed to the previous
  // part.
  current_ = kNothing;
  if (status_) return kNothing;  // refused: read on, keep nothing
  if (!SafeFileName(filename)) {
    Fail(400, "a file name with path characters");
    return kNothing;
  }
  bool* seen = nullptr;
  Slot slot = kNothing;
  if (name == "extra") {
    if (have_extra_) {
      Fail(400, "two \"extra\" parts");
      return kNothing;
    }
    // The "extra" slot is returned to the caller as kNothing because its bytes are kept here;
    // current_ alone routes them into extra_.
    have_extra_ = true;
    current_ = kExtra;
    return kNothing;
  } else if (name == "upload_file_minidump") {
    seen = &have_dump_;
    slot = kMinidump;
  } else if (name == "memory_report") {
    seen = &have_memory_;
    slot = kMemoryReport;
  } else {
    Fail(400, "an unexpected form field (only extra, upload_file_minidump and memory_report)");
    return kNothing;
  }
  // At most one part of each name: a second minidump or memory_report refuses the upload.
  if (*seen) {
    Fail(400, "a repeated \"" + name + "\" part");
    return kNothing;
  }
  *seen = true;
  current_ = slot;
  return slot;
}

bool UploadParts::OnData(const char* data, size_t length, Slot* keep) {
  *keep = kNothing;
  // Counted before the refusal check, so bytes read after a refusal still reach the limit. With a
  // limit of 1000, chunks of 600 and 500 make 1100, and the 413 stops the read even after an
  // earlier 400, whose status Fail keeps.
  total_ += static_cast<int64_t>(length);
  if (total_ > limits_.max_report_bytes) {
    Fail(413, "report larger than " + std::to_string(limits_.max_report_bytes) + " bytes");
    return false;
  }
  if (status_) return true;
  if (current_ == kExtra) {
    // The extra limit bounds extra_ alone; on overflow Fail clears extra_ and the body is still
    // read.
    if (static_cast<int64_t>(extra_.size() + length) > limits_.max_extra_bytes)
      Fail(413, "\"extra\" larger than " + std::to_string(limits_.max_extra_bytes) + " bytes");
    else
      extra_.append(data, length);
    return true;
  }
  if (current_ == kNothing) {
    Fail(400, "data outside a form part");
    return true;
  }
  // Runs only while the header is incomplete, comparing the bytes gathered so far with "MDMP", so
  // a wrong first byte is refused at once; a first chunk "MD" compares 2 bytes and passes.
  if (current_ == kMinidump && dump_head_.size() < kMinidumpHeaderBytes) {
    // min caps the append so dump_head_ never grows past kMinidumpHeaderBytes.
    dump_head_.append(data, std::min(length, kMinidumpHeaderBytes - dump_head_.size()));
    if (dump_head_.compare(0, 4, "MDMP", 0, dump_head_.size() < 4 ? dump_head_.size() : 4) != 0) {
      Fail(400, "upload_file_minidump is not a minidump");
      return true;
    }
  }
  *keep = current_;
  return true;
}

bool UploadParts::Finish(Json::Value* extra, std::string* reason) const {
  // Checks run in this order and the first failure is reported; the comma expression sets *reason
  // and yields false.
  if (!have_extra_) return *reason = "no \"extra\" part", false;
  if (!have_dump_) return *reason = "no upload_file_minidump part", false;
  if (dump_head_.size() < kMinidumpHeaderBytes) return *reason = "upload_file_minidump is not a minidump", false;
  // Nesting depth is checked on the raw text before the JSON parser runs.
  if (!JsonDepthWithin(extra_, limits_.max_json_depth))
    return *reason = "\"extra\" nested deeper than " + std::to_string(limits_.max_json_depth), false;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string parse_error;
  if (!reader->parse(extra_.data(), extra_.data() + extra_.size(), extra, &parse_error) || !extra->isObject())
    return *reason = "\"extra\" is not a JSON object", false;
  static const char kProduct[] = "ProductName";
  // find takes a begin and an end pointer; sizeof counts the trailing NUL, hence the minus one.
  const Json::Value* product = extra->find(kProduct, kProduct + sizeof kProduct - 1);
  if (!product || !product->isString() || product->asString().empty())
    return *reason = "\"extra\" names no ProductName", false;
  return true;
}

// Only the first status and reason are kept, but every call drops the current part and clears
// extra_.
void UploadParts::Fail(int status, const std::string& reason) {
  if (!status_) {
    status_ = status;
    reason_ = reason;
  }
  current_ = kNothing;
  extra_.clear();
}

}  // namespace wreckyard
