// POST /submit: a report as wreckpost sends it, streamed part by part to
// disk, acknowledged with its CrashID only once its files and row are durable.
#include "crash_id.h"
#include "durable_file.h"
#include "ingest_routes.h"
#include "report_flusher.h"
#include "server_metrics.h"
#include "upload_parts.h"

#include <json/json.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>

namespace wreckyard {

namespace {

void Answer(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain");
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

UploadLimits LimitsOf(const ServerConfig& config) {
  return UploadLimits{config.max_report_bytes, config.max_extra_bytes, config.max_json_depth};
}

// One upload in flight: its parts checked by UploadParts, its files on disk.
class Upload {
 public:
  Upload(const IngestContext& context, ReportFlusher& flusher, std::string day_dir)
      : context_(context),
        flusher_(flusher),
        parts_(LimitsOf(*context.config)),
        crash_id_(NewCrashId()),
        day_dir_(std::move(day_dir)) {}

  bool OnPart(const httplib::MultipartFormData& part) {
    current_ = nullptr;
    UploadParts::Slot slot = parts_.OnPart(part.name, part.filename);
    if (parts_.status()) return Drop();
    std::unique_ptr<DurableFile>* file = nullptr;
    const char* suffix = "";
    if (slot == UploadParts::kMinidump) {
      file = &dump_;
      suffix = ".dmp";
    } else if (slot == UploadParts::kMemoryReport) {
      file = &memory_;
      suffix = ".memory.json.gz";
    } else {
      return true;
    }
    *file = std::make_unique<DurableFile>(context_.data_dir + "/" + day_dir_ + "/" + crash_id_ + suffix);
    if (!(*file)->ok()) return Fail(500, "cannot store the report");
    current_ = file->get();
    return true;
  }

  bool OnData(const char* data, size_t length) {
    UploadParts::Slot keep;
    bool read_on = parts_.OnData(data, length, &keep);
    if (parts_.status()) {
      Drop();
      return read_on;
    }
    if (keep != UploadParts::kNothing && !current_->Write(data, length)) return Fail(500, "cannot store the report");
    return true;
  }

  // After the whole body was read: checks, throttling, durable files, row.
  void Finish(httplib::Response& res, int64_t received_at) {
    Json::Value extra;
    std::string reason;
    if (!parts_.Finish(&extra, &reason)) return Answer(res, 400, reason);
    // The answer the client takes as final: it neither retries nor keeps the report.
    if (Throttled(*context_.config, extra)) {
      events::ReportThrottled(Text(extra, "ProductName"));
      return Answer(res, 200, "Discarded=1");
    }

    NewReport report;
    report.crash_id = crash_id_;
    report.product = Text(extra, "ProductName");
    report.version = Text(extra, "Version");
    report.build_id = Text(extra, "BuildID");
    report.release_channel = Text(extra, "ReleaseChannel");
    report.received_at = received_at;
    report.annotations_json = parts_.extra_text();
    report.comment = Text(extra, "Comments");
    report.email = Text(extra, "Email");
    report.ping_id = Text(extra, "CrashPingUUID");
    report.dump_size = dump_->size();
    report.dump_sha256 = dump_->Sha256Hex();
    report.dump_path = day_dir_ + "/" + crash_id_ + ".dmp";
    if (memory_) report.memory_report_path = day_dir_ + "/" + crash_id_ + ".memory.json.gz";
    // Files renamed, their directory entries made durable, and only then the
    // row that names them: a crash in between leaves files the start-up
    // sweep removes, never a row without its dump.
    if (!dump_->Commit() || (memory_ && !memory_->Commit()) ||
        !flusher_.Commit(*context_.store, context_.data_dir + "/" + day_dir_, report).ok) {
      RemoveCommitted(report);
      return Answer(res, 500, "cannot store the report");
    }
    events::ReportAccepted(crash_id_, report.product, report.version, report.dump_size);
    Answer(res, 200, "CrashID=" + crash_id_ + "\nViewURL=" + context_.base_url + "/report/" + crash_id_);
  }

  int status() const { return parts_.status(); }
  const std::string& reason() const { return parts_.reason(); }

 private:
  // A refused upload is still read to its end (never past the size limit):
  // a client that is still sending would otherwise meet a reset connection
  // instead of the answer. What was written so far goes at once.
  bool Fail(int status, const std::string& reason) {
    parts_.Fail(status, reason);
    return Drop();
  }
  bool Drop() {
    current_ = nullptr;
    dump_.reset();
    memory_.reset();
    return true;
  }
  void RemoveCommitted(const NewReport& report) {
    unlink((context_.data_dir + "/" + report.dump_path).c_str());
    if (!report.memory_report_path.empty()) unlink((context_.data_dir + "/" + report.memory_report_path).c_str());
  }

  const IngestContext& context_;
  ReportFlusher& flusher_;
  UploadParts parts_;
  std::string crash_id_, day_dir_;
  std::unique_ptr<DurableFile> dump_, memory_;
  DurableFile* current_ = nullptr;
};

// DIR/dumps/YYYY-MM-DD, created (and made durable) on the day's first report.
bool EnsureDayDir(const IngestContext& context, const std::string& relative) {
  std::string path = context.data_dir + "/" + relative;
  if (mkdir(path.c_str(), 0700) == 0) return SyncDirectory(context.data_dir + "/dumps");
  return errno == EEXIST;
}

void HandleSubmit(const IngestContext& context, ReportFlusher& flusher, const httplib::Request& req, httplib::Response& res,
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
  Upload upload(context, flusher, day_dir);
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
  // Owned by the route, so its thread stops with the server.
  auto flusher = std::make_shared<ReportFlusher>(context.on_received);
  server.Post("/submit", [&context, flusher](const httplib::Request& req, httplib::Response& res,
                                             const httplib::ContentReader& content_reader) {
    HandleSubmit(context, *flusher, req, res, content_reader);
    if (res.status != 200) events::ReportRejected(res.status, res.body);
  });
}

}  // namespace wreckyard
