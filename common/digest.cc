#include "common/digest.h"

#include <openssl/evp.h>

namespace tally {
namespace {

template <size_t N>
std::array<uint8_t, N> Digest(const EVP_MD* md, std::string_view data) {
  std::array<uint8_t, N> out{};
  unsigned int size = 0;
  // One-shot digests of in-memory data cannot fail short of memory exhaustion.
  EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr);
  return out;
}

std::string Hex(const uint8_t* data, size_t size, const char* digits) {
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0xF];
  }
  return out;
}

}  // namespace

// The methods are fetched once: given EVP_md5() or EVP_sha256(), OpenSSL 3 looks the method up
// in its provider tables at every digest, which costs more than hashing a short text (the
// session check hashes three on every local API request).
std::array<uint8_t, 16> Md5(std::string_view data) {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return Digest<16>(md != nullptr ? md : EVP_md5(), data);
}
std::array<uint8_t, 32> Sha256(std::string_view data) {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  return Digest<32>(md != nullptr ? md : EVP_sha256(), data);
}

struct Sha256Stream::Context {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
};

Sha256Stream::Sha256Stream() : ctx_(new Context) {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  // Starting a digest in memory cannot fail short of memory exhaustion.
  EVP_DigestInit_ex(ctx_->md, md != nullptr ? md : EVP_sha256(), nullptr);
}

Sha256Stream::~Sha256Stream() {
  EVP_MD_CTX_free(ctx_->md);
  delete ctx_;
}

void Sha256Stream::Update(const void* data, size_t size) {
  EVP_DigestUpdate(ctx_->md, data, size);
}

std::array<uint8_t, 32> Sha256Stream::Final() {
  std::array<uint8_t, 32> out{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx_->md, out.data(), &size);
  return out;
}

std::string HexUpper(const uint8_t* data, size_t size) {
  return Hex(data, size, "0123456789ABCDEF");
}
std::string HexLower(const uint8_t* data, size_t size) {
  return Hex(data, size, "0123456789abcdef");
}

}  // namespace tally
