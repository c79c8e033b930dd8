// DIR/wreckyard.conf: plain "key = value" lines, '#' starts a comment.
// Written with every key commented out at its default on first use.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace wreckyard {

struct ServerConfig {
  int64_t max_report_bytes = 64 << 20;  // a whole POST /submit, after gzip
  int64_t max_extra_bytes = 1 << 20;    // the "extra" part alone (and a crash ping)
  int max_json_depth = 64;              // nesting of "extra" and of a ping
  double accept_rate = 1.0;             // share of throttleable reports kept, per product below
  std::map<std::string, double> product_accept_rate;  // "accept_rate.PRODUCT"
  int64_t retention_days = 30;          // raw dumps older than this are deleted
  int64_t keep_reports_days = 0;        // whole reports older than this are deleted; 0: kept for ever
  int workers = 2;                      // dumps walked at once
  int64_t walk_cpu_seconds = 20;        // CPU time a walk may use
  int64_t walk_memory_mib = 1024;       // address space of the walking child
  int64_t walk_timeout_seconds = 60;    // wall-clock limit of one walk
  int64_t max_symbol_bytes = int64_t(4) << 30;  // one POST /api/symbols
  std::string debuginfod_urls;          // space-separated servers
  bool debuginfod_urls_set = false;     // else DEBUGINFOD_URLS of the environment
  int64_t debuginfod_timeout_seconds = 5;
  int64_t debuginfod_retry_seconds = 600;  // a failed look-up is not repeated sooner
  std::string public_url;               // "https://host" clients reach, behind a proxy; "" for the listen address
  int64_t lease_seconds = 300;          // a claimed report goes back to the queue after this

  double AcceptRate(const std::string& product) const {
    auto it = product_accept_rate.find(product);
    return it == product_accept_rate.end() ? accept_rate : it->second;
  }
};

// Reads DIR/wreckyard.conf, writing the commented defaults first when it is
// missing. False with "wreckyard.conf:LINE: reason" on a bad line.
bool LoadConfig(const std::string& data_dir, ServerConfig* config, std::string* error);

}  // namespace wreckyard
