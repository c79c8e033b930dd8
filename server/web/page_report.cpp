// One report: how it crashed, its stacks and modules, its annotations; the
// e-mail address and the raw dump only for a request with a token.
#include "html.h"
#include "page_parts.h"
#include "pages.h"

namespace wreckyard::web {

namespace {

// Strings come back as they are and null gives "". Anything else is written as compact JSON, so 42
// gives "42" and true gives "true".
std::string Text(const Json::Value& value) {
  if (value.isString()) return value.asString();
  if (value.isNull()) return "";
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}

// Gives a static null for any non-object, so chains such as Member(Member(x, "a"), "b") stay valid
// on missing or oddly typed data.
const Json::Value& Member(const Json::Value& object, const char* name) {
  static const Json::Value null;
  return object.isObject() ? object[name] : null;
}

// The module a frame lies in: by its index into the module list, or named.
std::string FrameModule(const Json::Value& frame, const Json::Value& modules) {
  // The index is used only when it is an integer within the module list. For example, module_index
  // 3 with two modules falls back to the frame's own "module".
  const Json::Value& index = Member(frame, "module_index");
  if (index.isIntegral() && modules.isArray() && index.asInt64() >= 0 &&
      index.asInt64() < static_cast<int64_t>(modules.size()))
    return Text(Member(modules[static_cast<Json::ArrayIndex>(index.asInt64())], "filename"));
  return Text(Member(frame, "module"));
}

std::string FramesTable(const Json::Value& frames, const Json::Value& modules) {
  // Something other than an array, or an empty array, gives a paragraph instead of a table.
  if (!frames.isArray() || frames.empty()) return "<p class=\"empty\">No frames.</p>";
  std::string out = "<table class=\"frames\"><thead><tr><th>#</th><th>Function</th><th>Source</th>"
                    "<th>Module</th><th>Offset</th></tr></thead><tbody>";
  for (Json::ArrayIndex i = 0; i < frames.size(); ++i) {
    const Json::Value& f = frames[i];
    std::string function = Text(Member(f, "function"));
    std::string source = Text(Member(f, "file"));
    // The line is appended only to a known file, as in "a.cc:12". A line with no file is dropped.
    if (!source.empty() && !Member(f, "line").isNull()) source += ":" + Text(Member(f, "line"));
    std::string offset = Text(Member(f, "module_offset"));
    // When module_offset is absent, the raw ip is shown.
    if (offset.empty()) offset = Text(Member(f, "ip"));
    // A missing function name shows as "unnamed". The frame number is the position in the array.
    out += "<tr><td class=\"num\">" + std::to_string(i) + "</td><td class=\"fn\">" +
           (function.empty() ? std::string("<em>unnamed</em>") : Escape(function)) +
           (Member(f, "inlined").asBool() ? " <small class=\"inlined\">inlined</small>" : "") + "</td><td>" + Escape(source) +
           "</td><td>" + Escape(FrameModule(f, modules)) + "</td><td class=\"addr\">" + Escape(offset) + "</td></tr>";
  }
  return out + "</tbody></table>";
}

std::string Threads(const Json::Value& processed) {
  const Json::Value& threads = Member(processed, "threads");
  const Json::Value& modules = Member(processed, "modules");
  // The crashing thread's index, compared below with each thread's "index" member.
  const Json::Value& crashing = Member(Member(processed, "crash_info"), "crashing_thread");
  if (!threads.isArray() || threads.empty()) return "<p class=\"empty\">No threads were walked.</p>";
  std::string crashed, others;
  for (const Json::Value& thread : threads) {
    std::string heading = "Thread " + Text(Member(thread, "index")) + " (id " + Text(Member(thread, "thread_id")) + ")";
    const Json::Value& frames = Member(thread, "frames");
    bool is_crashing = crashing.isIntegral() && Member(thread, "index") == crashing;
    // Only the first thread that matches gets the crashing section. Any later match is listed
    // among the others.
    if (is_crashing && crashed.empty()) {
      crashed = "<h2>Crashing thread</h2><p class=\"caption\">" + Escape(heading) + "</p>" + FramesTable(frames, modules);
    } else {
      // The frame count is 0 when "frames" is not an array.
      others += "<details><summary>" + Escape(heading) + ", " + std::to_string(frames.isArray() ? frames.size() : 0) +
                " frames</summary>" + FramesTable(frames, modules) + "</details>";
    }
  }
  // The "Other threads" heading appears only when such threads exist.
  if (!others.empty()) others = "<h2>Other threads</h2>" + others;
  return crashed + others;
}

std::string Modules(const Json::Value& modules) {
  if (!modules.isArray() || modules.empty()) return "";
  std::string out = "<h2>Modules</h2><table class=\"modules\"><thead><tr><th>Module</th><th>Build id</th>"
                    "<th>Base</th><th>Symbols</th></tr></thead><tbody>";
  for (const Json::Value& m : modules) {
    const Json::Value& symbols = Member(m, "symbols");
    std::string reason = Text(Member(m, "symbols_missing_reason"));
    // A boolean "symbols" decides directly. Otherwise, a non-null value with no missing reason
    // counts as found, so a string path with no reason is found and a null is missing.
    bool found = symbols.isBool() ? symbols.asBool() : (!symbols.isNull() && reason.empty());
    // The symbol state says where they came from, or why they are missing.
    std::string state = Text(Member(m, "symbol_state"));
    std::string word = state.empty() ? (found ? "found" : "missing") : state;
    // A reason identical to the state is dropped so it is not shown twice. For example, state "not
    // found" with reason "not found" shows "not found" once.
    if (!state.empty() && reason == state) reason.clear();
    std::string cell = found ? "<span class=\"found\">" + Escape(word) + "</span>"
                             : "<span class=\"missing\">" + Escape(word) + "</span>" +
                                   (reason.empty() ? "" : ": " + Escape(reason));
    // A string "symbols" value is shown as a small note after the state.
    if (symbols.isString() && !symbols.asString().empty()) cell += " <small>" + Escape(symbols.asString()) + "</small>";
    out += "<tr><td>" + Escape(Text(Member(m, "filename"))) + "</td><td class=\"addr\">" +
           Escape(Text(Member(m, "code_id"))) + "</td><td class=\"addr\">" + Escape(Text(Member(m, "base_address"))) +
           "</td><td>" + cell + "</td></tr>";
  }
  return out + "</tbody></table>";
}

std::string AnnotationsTable(const Json::Value& annotations) {
  // Something other than an object, or an empty object, gives a paragraph.
  if (!annotations.isObject() || annotations.empty()) return "<p class=\"empty\">No annotations.</p>";
  std::string out = "<table class=\"annotations\"><tbody>";
  for (const std::string& name : annotations.getMemberNames()) {
    // Non-string values show as compact JSON. A 300-byte value folds under "300 bytes", while one
    // of 200 bytes stays inline.
    std::string value = Text(annotations[name]);
    // Long values (stack traces, environments) stay folded.
    std::string cell = value.size() > 200 ? "<details><summary>" + std::to_string(value.size()) +
                                                " bytes</summary><pre>" + Escape(value) + "</pre></details>"
                                          : Escape(value);
    out += "<tr><th>" + Escape(name) + "</th><td>" + cell + "</td></tr>";
  }
  return out + "</tbody></table>";
}

// The name is escaped. HTML is inserted as given, so callers escape it first.
std::string Row(const char* name, const std::string& html) {
  return "<tr><th>" + Escape(name) + "</th><td>" + html + "</td></tr>";
}

}  // namespace

// The crash id is percent-encoded into a single path segment.
std::string ReportHref(const std::string& crash_id) { return "/report/" + UrlEncode(crash_id); }

std::string ReportPage(const ReportView& view) {
  const Report& r = view.report;
  const Json::Value& crash = Member(r.processed, "crash_info");
  // The signature link narrows the filter only to this report's product and version, with no
  // channel or dates.
  ViewFilter any;
  any.product = r.product;
  any.version = r.version;
  std::string body = "<h1>Report <span class=\"id\">" + Escape(r.crash_id) + "</span></h1><table class=\"facts\"><tbody>";
  body += Row("Signature", r.signature.empty() ? "<em>none yet</em>" : Link(SignatureHref(r.signature, any), r.signature));
  // The failure reason, when there is one, follows the badge.
  body += Row("Status", StatusBadge(r.status) + (r.failure_reason.empty() ? "" : " " + Escape(r.failure_reason)));
  body += Row("Crash reason", Escape(Text(Member(crash, "reason"))));
  body += Row("Crash address", "<span class=\"addr\">" + Escape(Text(Member(crash, "address"))) + "</span>");
  // The fields are joined even when some are empty.
  body += Row("Product", Escape(r.product + " " + r.version + " (" + r.release_channel + "), build " + r.build_id));
  body += Row("Received", Escape(FormatTime(r.received_at)));
  // A ping row appears only when the report names a ping id. It notes when that ping itself has
  // not arrived.
  if (!r.ping_id.empty()) body += Row("Crash ping", Escape(r.ping_id) + (r.ping.isNull() ? " (not received)" : ""));
  if (view.authorized) {
    body += Row("E-mail", r.email.empty() ? "<em>none given</em>" : Escape(r.email));
    // An empty dump path shows as removed. Otherwise the link points to the report's /dump address
    // and shows the stored size.
    body += Row("Raw dump", r.dump_path.empty() ? "<em>removed</em>"
                                                : Link(ReportHref(r.crash_id) + "/dump", "download (" +
                                                       std::to_string(r.dump_size) + " bytes)"));
  } else {
    body += Row("E-mail and raw dump", "<em>shown only with an access token</em>");
  }
  body += "</tbody></table>";
  if (!r.comment.empty()) body += "<h2>Comment</h2><blockquote class=\"comment\">" + Escape(r.comment) + "</blockquote>";
  // Threads and modules are drawn only for processed reports. For any other status, the processed
  // JSON is not read.
  if (r.status == ReportStatus::Processed) body += Threads(r.processed) + Modules(Member(r.processed, "modules"));
  body += "<h2>Annotations</h2>" + AnnotationsTable(r.annotations);
  // The same report under the /api prefix, as produced by ReportJson.
  body += "<p class=\"twin\">" + Link("/api" + ReportHref(r.crash_id), "This report as JSON") + "</p>";
  return Document("Report " + r.crash_id, body);
}

}  // namespace wreckyard::web
