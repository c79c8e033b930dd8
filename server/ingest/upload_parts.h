// What POST /submit checks in an upload's parts, as they arrive and once
// the body is read: form fields, file names, the size limits, the minidump's
// header and the "extra" JSON. Where the files go is the route's business,
// so these checks run without a disk or a socket.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace wreckyard {

struct UploadLimits {
  int64_t max_report_bytes = 0;
  int64_t max_extra_bytes = 0;
  int max_json_depth = 0;
};

class UploadParts {
 public:
  // Where a part's data goes.
  enum Slot { kNothing, kExtra, kMinidump, kMemoryReport };

  explicit UploadParts(const UploadLimits& limits) : limits_(limits) {}

  // A part begins; its data goes to the slot returned (kNothing once the
  // upload is refused).
  Slot OnPart(const std::string& name, const std::string& filename);
  // Bytes of the current part. False only when the body has gone past the
  // report size limit and must not be read on; *keep says where the bytes
  // go (kNothing when refused or kept here, as "extra" is).
  bool OnData(const char* data, size_t length, Slot* keep);
  // After the whole body, for an upload not refused: true when it has an
  // "extra" JSON object naming a ProductName and a minidump; otherwise
  // *reason says what is wrong (a 400).
  bool Finish(Json::Value* extra, std::string* reason) const;

  // Refuses the upload (the first refusal is the one answered).
  void Fail(int status, const std::string& reason);
  int status() const { return status_; }
  const std::string& reason() const { return reason_; }
  const std::string& extra_text() const { return extra_; }

 private:
  UploadLimits limits_;
  Slot current_ = kNothing;
  bool have_extra_ = false, have_dump_ = false, have_memory_ = false;
  std::string extra_, dump_head_;
  int64_t total_ = 0;
  int status_ = 0;
  std::string reason_;
};

// File names are never used as paths; one that looks like a path is refused.
bool SafeFileName(const std::string& name);

}  // namespace wreckyard
