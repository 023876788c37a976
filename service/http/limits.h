// Bounds on what one request and one connection may hold in memory. The local API carries
// small forms and JSON texts; nothing it serves needs more.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tally::httpd {

struct Limits {
  // The request line and header fields of one request (HTTP/2: the sum over the fields of
  // name, value and 32 octets, as the protocol counts a header list). Beyond: 431.
  size_t max_header_bytes = 64 * 1024;
  // The body of one request. Beyond: 413.
  size_t max_body_bytes = 1024 * 1024;
  // HTTP/2: streams open at once on one connection (announced to the client).
  uint32_t max_concurrent_streams = 100;
  // HTTP/2: request bodies held at once on one connection, all streams together. Beyond: 413
  // for the stream that would exceed it.
  size_t max_connection_body_bytes = 4 * 1024 * 1024;
};

}  // namespace tally::httpd
