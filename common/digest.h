// Message digests and their hexadecimal texts (OpenSSL underneath).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tally {

std::array<uint8_t, 16> Md5(std::string_view data);
std::array<uint8_t, 32> Sha256(std::string_view data);

// SHA-256 of data that arrives in pieces (a file read once for several purposes).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void Update(const void* data, size_t size);
  // The digest of everything given; the stream is spent.
  std::array<uint8_t, 32> Final();

 private:
  struct Context;
  Context* ctx_;
};

// Two hexadecimal digits per byte.
std::string HexUpper(const uint8_t* data, size_t size);
std::string HexLower(const uint8_t* data, size_t size);

template <size_t N>
std::string HexUpper(const std::array<uint8_t, N>& bytes) {
  return HexUpper(bytes.data(), N);
}
template <size_t N>
std::string HexLower(const std::array<uint8_t, N>& bytes) {
  return HexLower(bytes.data(), N);
}

}  // namespace tally
