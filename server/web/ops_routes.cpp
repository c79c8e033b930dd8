/*
 * Registers the two polling endpoints. Both read the queue through QueueDepthNow, where an empty
 * optional means the database could not be read. /health turns that into a JSON body with status
 * 200 or 503. /metrics folds it into a queue gauge and renders it, together with the process
 * metrics, as Prometheus text. Both responses forbid caching, so every poll sees the current
 * state.
 */
#include "ops_routes.h"

#include "api_json.h"
#include "server_metrics.h"

#include <ctime>

namespace wreckyard {

namespace {

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// The age is 0 when nothing waits or the oldest time is unknown. It is also clamped at 0 when the
// stored time is ahead of this clock; for example, a report received 10 s in the future gives 0.
int64_t AgeOf(const ReportStore::QueueDepth& depth) {
  if (!depth.waiting || !depth.oldest_received_at) return 0;
  int64_t age = Now() - depth.oldest_received_at;
  return age > 0 ? age : 0;
}

// 503 when the database cannot be read: a balancer then sends uploads to a
// server that can store them.
void HandleHealth(ReportStore& store, httplib::Response& res) {
  std::optional<ReportStore::QueueDepth> depth = store.QueueDepthNow();
  Json::Value body(Json::objectValue);
  body["database"] = depth ? "ok" : "unreachable";
  // Null rather than 0 when the database is unreachable, so a poller can tell "empty" from
  // "unknown".
  body["queue_depth"] = depth ? Json::Value(static_cast<Json::Int64>(depth->waiting)) : Json::Value();
  // The age is also null when nothing waits.
  body["oldest_unprocessed_age_seconds"] =
      depth && depth->waiting ? Json::Value(static_cast<Json::Int64>(AgeOf(*depth))) : Json::Value();
  res.status = depth ? 200 : 503;
  res.set_header("Cache-Control", "no-store");
  res.set_content(web::JsonText(body), "application/json");
}

void HandleMetrics(ReportStore& store, httplib::Response& res) {
  std::optional<ReportStore::QueueDepth> depth = store.QueueDepthNow();
  // When the database cannot be read, the gauge stays as constructed.
  metrics::QueueGauge queue;
  if (depth) {
    queue.database_up = true;
    queue.waiting = depth->waiting;
    queue.oldest_age_seconds = static_cast<double>(AgeOf(*depth));
  }
  res.set_header("Cache-Control", "no-store");
  res.set_content(metrics::Render(metrics::Process(), queue), "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace

void RegisterOpsRoutes(httplib::Server& server, ReportStore& store) {
  // The handlers capture the store by reference, so it must outlive the server.
  server.Get("/health", [&store](const httplib::Request&, httplib::Response& res) { HandleHealth(store, res); });
  server.Get("/metrics", [&store](const httplib::Request&, httplib::Response& res) { HandleMetrics(store, res); });
}

}  // namespace wreckyard
