#include "service/http/tls_context.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace tally::httpd {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

BioPtr MemoryBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// An encrypted key is refused instead of asking for a passphrase on the terminal.
int NoPassphrase(char*, int, int, void*) { return 0; }

// Wire form of the protocols we offer, in order of preference.
constexpr unsigned char kAlpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kAlpn, sizeof(kAlpn), in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;  // no common protocol: plain HTTP/1.1 without ALPN
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// TLS 1.2: forward secrecy (ECDHE) and AEAD ciphers only, for ECDSA and RSA certificates.
constexpr char kTls12Ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Certificate blocks are cut out first, so that one block that does not parse cannot stop the
// reading of those after it.
constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

}  // namespace

std::string TakeTlsError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS error";
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

std::vector<X509*> ParseCertificates(std::string_view pem) {
  std::vector<X509*> out;
  size_t pos = 0;
  while ((pos = pem.find(kBegin, pos)) != std::string_view::npos) {
    size_t end = pem.find(kEnd, pos);
    if (end == std::string_view::npos) break;
    end += kEnd.size();
    BioPtr bio = MemoryBio(pem.substr(pos, end - pos));
    if (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr)) {
      out.push_back(cert);
    }
    pos = end;
  }
  ERR_clear_error();
  return out;
}

std::string_view SelectedProtocol(SSL* ssl) {
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &len);
  return proto == nullptr ? std::string_view()
                          : std::string_view(reinterpret_cast<const char*>(proto), len);
}

Result<SslCtxPtr> NewServerTlsContext(const TlsMaterial& material) {
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return MakeError(TakeTlsError());
  // Protocol floor, TLS 1.2 suites and renegotiation are fixed here rather than taken from
  // the system's OpenSSL configuration, which may allow more. TLS 1.3 keeps its defaults.
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx.get(), kTls12Ciphers) != 1) {
    return MakeError("tls: " + TakeTlsError());
  }
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);

  std::vector<X509*> chain = ParseCertificates(material.cert_chain_pem);
  if (chain.empty()) return MakeError("tls: failed to find any PEM data in certificate input");
  bool ok = SSL_CTX_use_certificate(ctx.get(), chain[0]) == 1;
  for (size_t i = 1; ok && i < chain.size(); ++i) {
    ok = SSL_CTX_add1_chain_cert(ctx.get(), chain[i]) == 1;
  }
  for (X509* c : chain) X509_free(c);
  if (!ok) return MakeError("tls: " + TakeTlsError());

  BioPtr key_bio = MemoryBio(material.key_pem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, NoPassphrase, nullptr);
  if (key == nullptr) {
    ERR_clear_error();
    return MakeError("tls: failed to find any PEM data in key input");
  }
  ok = SSL_CTX_use_PrivateKey(ctx.get(), key) == 1 && SSL_CTX_check_private_key(ctx.get()) == 1;
  EVP_PKEY_free(key);
  if (!ok) {
    ERR_clear_error();
    return MakeError("tls: private key does not match public key");
  }

  // An empty pool lets every offered client certificate fail verification.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  for (X509* ca : ParseCertificates(material.client_ca_pem)) {
    X509_STORE_add_cert(store, ca);
    SSL_CTX_add_client_CA(ctx.get(), ca);
    X509_free(ca);
  }
  ERR_clear_error();
  // A certificate given without its chain goes out with the intermediates found among the
  // trusted certificates, built once here rather than by the library on every handshake (a
  // signature check each). The self-signed root is left out: a client that can check the chain
  // holds it already. A chain that cannot be completed is sent as far as it is found.
  if (chain.size() == 1) {
    SSL_CTX_build_cert_chain(ctx.get(), SSL_BUILD_CHAIN_FLAG_NO_ROOT |
                                            SSL_BUILD_CHAIN_FLAG_IGNORE_ERROR |
                                            SSL_BUILD_CHAIN_FLAG_CLEAR_ERROR);
  }
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_NO_AUTO_CHAIN);
  int mode = SSL_VERIFY_PEER;
  if (material.verify_client) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  SSL_CTX_set_verify(ctx.get(), mode, nullptr);
  // Needed for session resumption once client certificates are verified.
  static constexpr unsigned char kSessionContext[] = "tallyd";
  SSL_CTX_set_session_id_context(ctx.get(), kSessionContext, sizeof(kSessionContext) - 1);
  SSL_CTX_set_alpn_select_cb(ctx.get(), SelectAlpn, nullptr);
  // One TLS 1.3 session ticket per handshake instead of the library's two: each costs a copy of
  // the session with the client's certificate (about a fifth of a handshake), and a client
  // resumes with one.
  SSL_CTX_set_num_tickets(ctx.get(), 1);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
  return ctx;
}

}  // namespace tally::httpd
