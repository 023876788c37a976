/*
 * Opens one TLS connection over loopback to `port` with a client certificate and records the
 * negotiated protocol version, the length of the server's certificate chain and the number of
 * session tickets that arrive. It then sends one HTTP/1.1 request and reads until the stream ends.
 * A new-session callback counts the tickets through the SSL object's app data, which points at the
 * result's own counter. Each failure fills `error` and returns early with `ok` still false.
 */
#include "bench/http/tls_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace tally::bench {
namespace {

// Returning 0 tells OpenSSL the callback kept no reference, so OpenSSL frees the session and only
// the count remains.
int CountTicket(SSL* ssl, SSL_SESSION*) {
  ++*static_cast<int*>(SSL_get_app_data(ssl));
  return 0;  // the session is not kept
}

// Takes the earliest queued OpenSSL error, or keeps the fallback text when the queue is empty,
// then clears the rest so a later call does not report a stale code.
std::string LastTlsError() {
  char text[256] = "connection closed";
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof(text));
  ERR_clear_error();
  return text;
}

}  // namespace

TlsProbe ProbeTls(int port, const std::string& path, const std::string& ca_file,
                  const std::string& cert_file, const std::string& key_file) {
  TlsProbe probe;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                         SSL_CTX_free);
  if (SSL_CTX_load_verify_locations(ctx.get(), ca_file.c_str(), nullptr) != 1 ||
      SSL_CTX_use_certificate_chain_file(ctx.get(), cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    probe.error = "client material: " + LastTlsError();
    return probe;
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // Tickets reach the client through the session callback, which needs client-side caching.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
  SSL_CTX_sess_set_new_cb(ctx.get(), CountTicket);

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (fd >= 0) close(fd);
    probe.error = "cannot connect";
    return probe;
  }
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  // TLS 1.3 tickets come after the handshake and are processed inside SSL_read, so the counter
  // must stay reachable until the read loop ends.
  SSL_set_app_data(ssl.get(), &probe.session_tickets);
  SSL_set_tlsext_host_name(ssl.get(), "localhost");
  // ALPN wire format: each protocol name is preceded by its length, so this is one entry of 8
  // bytes.
  static constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_set_alpn_protos(ssl.get(), kAlpn, sizeof(kAlpn));
  if (SSL_connect(ssl.get()) != 1) {
    probe.error = "handshake: " + LastTlsError();
    close(fd);
    return probe;
  }
  probe.version = SSL_get_version(ssl.get());
  // On the client side this chain includes the server's own certificate, so a server that sends
  // only its leaf counts 1.
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl.get())) {
    probe.server_certificates = sk_X509_num(chain);
  }
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  bool sent = SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) > 0;
  char buf[4096];
  size_t answer = 0;
  int n = 0;
  while (sent && (n = SSL_read(ssl.get(), buf, sizeof(buf))) > 0) answer += static_cast<size_t>(n);
  close(fd);
  probe.ok = sent && answer > 0;
  if (!probe.ok) probe.error = "no answer: " + LastTlsError();
  return probe;
}

}  // namespace tally::bench
