// POST /submit: a report as wreckpost sends it, streamed part by part to
// disk, acknowledged with its CrashID only once its files and row are durable.
#include "crash_id.h"
#include "durable_file.h"
#include "ingest_routes.h"
#include "json_depth.h"

#include <json/json.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>

namespace wreckyard {

namespace {

const size_t kMinidumpHeaderBytes = 32;

void Answer(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain");
}

// File names are never used as paths; one that looks like a path is refused
// rather than guessed at.
bool SafeFileName(const std::string& name) {
  if (name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  return true;
}

std::string Text(const Json::Value& object, const char* name) {
  const Json::Value* value = object.find(name, name + strlen(name));
  return value && value->isString() ? value->asString() : std::string();
}

bool Throttled(const ServerConfig& config, const Json::Value& extra) {
  if (Text(extra, "Throttleable") == "0") return false;
  double rate = config.AcceptRate(Text(extra, "ProductName"));
  if (rate >= 1) return false;
  thread_local std::mt19937_64 random{std::random_device{}()};
  return std::uniform_real_distribution<double>(0, 1)(random) >= rate;
}

// One upload in flight: what its parts have brought so far.
class Upload {
 public:
  Upload(const IngestContext& context, std::string day_dir)
      : context_(context), crash_id_(NewCrashId()), day_dir_(std::move(day_dir)) {}

  bool OnPart(const httplib::MultipartFormData& part) {
    current_ = nullptr;
    in_extra_ = false;
    if (status_) return true;  // refused: read on, keep nothing
    if (!SafeFileName(part.filename)) return Fail(400, "a file name with path characters");
    if (part.name == "extra") {
      if (have_extra_) return Fail(400, "two \"extra\" parts");
      have_extra_ = in_extra_ = true;
      return true;
    }
    std::unique_ptr<DurableFile>* file = nullptr;
    std::string suffix;
    if (part.name == "upload_file_minidump") {
      file = &dump_;
      suffix = ".dmp";
    } else if (part.name == "memory_report") {
      file = &memory_;
      suffix = ".memory.json.gz";
    } else {
      return Fail(400, "an unexpected form field (only extra, upload_file_minidump and memory_report)");
    }
    if (*file) return Fail(400, "a repeated \"" + part.name + "\" part");
    *file = std::make_unique<DurableFile>(context_.data_dir + "/" + day_dir_ + "/" + crash_id_ + suffix);
    if (!(*file)->ok()) return Fail(500, "cannot store the report");
    current_ = file->get();
    return true;
  }

  bool OnData(const char* data, size_t length) {
    total_ += static_cast<int64_t>(length);
    if (total_ > context_.config->max_report_bytes) {
      Fail(413, "report larger than " + std::to_string(context_.config->max_report_bytes) + " bytes");
      return false;
    }
    if (status_) return true;
    if (in_extra_) {
      if (static_cast<int64_t>(extra_.size() + length) > context_.config->max_extra_bytes)
        return Fail(413, "\"extra\" larger than " + std::to_string(context_.config->max_extra_bytes) + " bytes");
      extra_.append(data, length);
      return true;
    }
    if (!current_) return Fail(400, "data outside a form part");
    if (current_ == dump_.get() && dump_head_.size() < kMinidumpHeaderBytes) {
      dump_head_.append(data, std::min(length, kMinidumpHeaderBytes - dump_head_.size()));
      if (dump_head_.compare(0, 4, "MDMP", 0, dump_head_.size() < 4 ? dump_head_.size() : 4) != 0)
        return Fail(400, "upload_file_minidump is not a minidump");
    }
    if (!current_->Write(data, length)) return Fail(500, "cannot store the report");
    return true;
  }

  // After the whole body was read: checks, throttling, durable files, row.
  void Finish(httplib::Response& res, int64_t received_at) {
    if (!have_extra_) return Answer(res, 400, "no \"extra\" part");
    if (!dump_) return Answer(res, 400, "no upload_file_minidump part");
    if (dump_head_.size() < kMinidumpHeaderBytes) return Answer(res, 400, "upload_file_minidump is not a minidump");
    if (!JsonDepthWithin(extra_, context_.config->max_json_depth))
      return Answer(res, 400, "\"extra\" nested deeper than " + std::to_string(context_.config->max_json_depth));
    Json::Value extra;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string parse_error;
    if (!reader->parse(extra_.data(), extra_.data() + extra_.size(), &extra, &parse_error) || !extra.isObject())
      return Answer(res, 400, "\"extra\" is not a JSON object");
    if (Text(extra, "ProductName").empty()) return Answer(res, 400, "\"extra\" names no ProductName");
    // The answer the client takes as final: it neither retries nor keeps the report.
    if (Throttled(*context_.config, extra)) return Answer(res, 200, "Discarded=1");

    NewReport report;
    report.crash_id = crash_id_;
    report.product = Text(extra, "ProductName");
    report.version = Text(extra, "Version");
    report.build_id = Text(extra, "BuildID");
    report.release_channel = Text(extra, "ReleaseChannel");
    report.received_at = received_at;
    report.annotations_json = extra_;
    report.comment = Text(extra, "Comments");
    report.email = Text(extra, "Email");
    report.ping_id = Text(extra, "CrashPingUUID");
    report.dump_size = dump_->size();
    report.dump_sha256 = dump_->Sha256Hex();
    report.dump_path = day_dir_ + "/" + crash_id_ + ".dmp";
    if (memory_) report.memory_report_path = day_dir_ + "/" + crash_id_ + ".memory.json.gz";
    std::string error;
    // Files renamed, their directory entries made durable, and only then the
    // row that names them: a crash in between leaves files the start-up
    // sweep removes, never a row without its dump.
    if (!dump_->Commit() || (memory_ && !memory_->Commit()) ||
        !context_.directory_sync->Sync(context_.data_dir + "/" + day_dir_) ||
        !context_.store->AddReport(report, &error)) {
      RemoveCommitted(report);
      return Answer(res, 500, "cannot store the report");
    }
    if (context_.on_received) context_.on_received();
    Answer(res, 200, "CrashID=" + crash_id_ + "\nViewURL=" + context_.base_url + "/report/" + crash_id_);
  }

  int status() const { return status_; }
  const std::string& reason() const { return reason_; }

 private:
  // A refused upload is still read to its end (never past the size limit):
  // a client that is still sending would otherwise meet a reset connection
  // instead of the answer. What was written so far goes at once.
  bool Fail(int status, const std::string& reason) {
    if (!status_) {
      status_ = status;
      reason_ = reason;
    }
    current_ = nullptr;
    in_extra_ = false;
    dump_.reset();
    memory_.reset();
    extra_.clear();
    return true;
  }
  void RemoveCommitted(const NewReport& report) {
    unlink((context_.data_dir + "/" + report.dump_path).c_str());
    if (!report.memory_report_path.empty()) unlink((context_.data_dir + "/" + report.memory_report_path).c_str());
  }

  const IngestContext& context_;
  std::string crash_id_, day_dir_;
  bool have_extra_ = false, in_extra_ = false;
  std::string extra_, dump_head_;
  std::unique_ptr<DurableFile> dump_, memory_;
  DurableFile* current_ = nullptr;
  int64_t total_ = 0;
  int status_ = 0;
  std::string reason_;
};

// DIR/dumps/YYYY-MM-DD, created (and made durable) on the day's first report.
bool EnsureDayDir(const IngestContext& context, const std::string& relative) {
  std::string path = context.data_dir + "/" + relative;
  if (mkdir(path.c_str(), 0700) == 0) return SyncDirectory(context.data_dir + "/dumps");
  return errno == EEXIST;
}

void HandleSubmit(const IngestContext& context, const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& content_reader) {
  // Whatever the body still holds is never read as a next request.
  res.set_header("Connection", "close");
  struct InFlight {
    const IngestContext& context;
    explicit InFlight(const IngestContext& c) : context(c) {
      if (context.on_upload) context.on_upload(true);
    }
    ~InFlight() {
      if (context.on_upload) context.on_upload(false);
    }
  } in_flight(context);
  if (!req.is_multipart_form_data()) return Answer(res, 400, "not a multipart/form-data body");
  int64_t received_at = static_cast<int64_t>(time(nullptr));
  std::string day_dir = "dumps/" + UtcDay(received_at);
  if (!EnsureDayDir(context, day_dir)) return Answer(res, 500, "cannot store the report");
  Upload upload(context, day_dir);
  bool read = content_reader([&](const httplib::MultipartFormData& part) { return upload.OnPart(part); },
                             [&](const char* data, size_t length) { return upload.OnData(data, length); });
  if (upload.status()) return Answer(res, upload.status(), upload.reason());
  if (!read) {
    if (res.status == 413) return Answer(res, 413, "report larger than the limit");
    return Answer(res, 400, "malformed or incomplete multipart body");
  }
  upload.Finish(res, received_at);
}

}  // namespace

void RegisterSubmitRoute(httplib::Server& server, const IngestContext& context) {
  server.Post("/submit", [&context](const httplib::Request& req, httplib::Response& res,
                                    const httplib::ContentReader& content_reader) {
    HandleSubmit(context, req, res, content_reader);
  });
}

}  // namespace wreckyard
