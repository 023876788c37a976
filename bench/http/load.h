// A load generator on libcurl's multi interface. A "client" is one fresh TLS connection with
// the desktop client's certificate that carries `requests_per_client` requests: all at once
// as HTTP/2 streams, or one after another over HTTP/1.1 keep-alive. `concurrency` clients run
// at a time, each on its own thread with its own multi handle, so no connection is shared
// between clients and none carries more than its share (the server's per-connection burst).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tally::bench {

struct LoadOptions {
  std::string url;
  bool http2 = true;
  int clients = 400;
  int concurrency = 16;
  int requests_per_client = 10;
  std::string ca_file, cert_file, key_file;
};

struct LoadResult {
  long requests = 0;
  long ok = 0;         // status 200 (with the expected body size)
  long throttled = 0;  // status 429
  long failed = 0;     // anything else, transport errors included
  double seconds = 0;
  std::vector<double> latency_ms;  // per request: from its start to its last byte

  double RequestsPerSecond() const { return seconds > 0 ? requests / seconds : 0; }
  double Percentile(double p) const;  // p in [0, 100]
};

// Runs the load; an answer counts as ok with status 200 and, when `body_size` is given, a
// body of that size.
LoadResult RunLoad(const LoadOptions& options, std::optional<size_t> body_size);

}  // namespace tally::bench
