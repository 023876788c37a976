// The TLS side of both HTTPS servers, built from PEM text with OpenSSL: the server's
// certificate chain and key, the client authority pool, the client-certificate mode, and ALPN
// offering "h2" before "http/1.1".
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tally::httpd {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

struct TlsMaterial {
  std::string cert_chain_pem;  // the server certificate, then its issuers
  std::string key_pem;         // its private key (PKCS#8, PKCS#1 or SEC 1)
  std::string client_ca_pem;   // every parsable certificate joins the client authority pool
  // true: a client certificate is required and must verify against the pool;
  // false: one is asked for, a client may offer none, and one that is offered must verify.
  bool verify_client = true;
};

// A server context: TLS 1.2 or later; TLS 1.2 with ECDHE key exchange and AES-GCM or
// ChaCha20-Poly1305 only; TLS 1.3 with the library's suites; no renegotiation. Fails
// when the certificate or key does not parse or the key does not belong to the certificate.
Result<SslCtxPtr> NewServerTlsContext(const TlsMaterial& material);

// The PEM "CERTIFICATE" blocks of `pem` that parse, in order; blocks that do not parse are
// skipped. The caller frees each with X509_free.
std::vector<X509*> ParseCertificates(std::string_view pem);

// The protocol that ALPN chose on a finished handshake ("h2", "http/1.1", or empty).
std::string_view SelectedProtocol(SSL* ssl);

// The text of the oldest error on the library's error queue, which is then cleared.
std::string TakeTlsError();

}  // namespace tally::httpd
