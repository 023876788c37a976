// What one TLS connection to a server shows: the protocol version it settles on, the number of
// certificates the server sends and the TLS 1.3 session tickets it issues. Both servers of the
// bench must agree on these before their figures are compared.
#pragma once

#include <string>

namespace tally::bench {

struct TlsProbe {
  bool ok = false;
  std::string error;
  std::string version;  // "TLSv1.3"
  int server_certificates = 0;
  int session_tickets = 0;
};

// Connects to 127.0.0.1:`port` with the client certificate, sends one HTTP/1.1 request for
// `path` with "Connection: close" and reads the answer to its end.
TlsProbe ProbeTls(int port, const std::string& path, const std::string& ca_file,
                  const std::string& cert_file, const std::string& key_file);

}  // namespace tally::bench
