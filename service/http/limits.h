// Bounds on what one request and one connection may hold in memory, and on the connections of
// one listener. The local API carries small forms and JSON texts; nothing it serves needs more.
#pragma once

#include <chrono>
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
  // HTTP/2: header fields held at once on one connection, all streams together, counted as
  // above. Beyond: 431 for the stream that would exceed it.
  size_t max_connection_header_bytes = 1024 * 1024;
  // HTTP/2: size of the header compression table in either direction (the protocol's
  // default), whatever the client announces.
  uint32_t header_table_bytes = 4096;

  // Connections one listener keeps open at once; see connection_table.h for what a full
  // listener does with a new one.
  size_t max_connections = 1024;
  // Time a connection has to finish its TLS handshake before it is closed.
  std::chrono::milliseconds handshake_deadline{std::chrono::seconds(10)};
  // Time one write of a connection (an HTTP/1.1 answer, a batch of HTTP/2 frames, the TLS
  // close) may take before the connection is closed: a client that stops reading does not keep
  // its slot and the memory of its answer for ever. A connection waiting for a request has no
  // read or idle time-out; a full listener closes such connections to make room.
  std::chrono::milliseconds write_deadline{std::chrono::seconds(30)};
};

}  // namespace tally::httpd
