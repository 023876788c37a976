/*
 * Computes the SHA-256 digest of a file's whole content by streaming it through Sha256Stream in 64
 * KiB reads. It returns the 32 bytes, or nothing when the file cannot be opened or read;
 * GetFileSumString turns the result into upper-case hex.
 */
#include "service/identity/file_sum.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "common/digest.h"
#include "common/log.h"

namespace tally::identity {
namespace {

struct FileCloser {
  // Lets unique_ptr close the file on every return path, the failure returns included.
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::optional<std::array<uint8_t, 32>> GetFileSum(const std::string& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    TLOG("failed to open file: {}", path);
    return std::nullopt;
  }
  Sha256Stream digest;
  std::vector<unsigned char> buf(64 * 1024);
  while (true) {
    size_t n = std::fread(buf.data(), 1, buf.size(), file.get());
    if (n > 0) digest.Update(buf.data(), n);
    // A short read means end of file or an error, and ferror tells them apart. An empty file
    // returns 0 on the first read and still yields the digest of no bytes.
    if (n < buf.size()) {
      if (std::ferror(file.get())) {
        TLOG("get file sum failed! error: read {}: {}", path, std::strerror(errno));
        return std::nullopt;
      }
      break;
    }
  }
  return digest.Final();
}

std::string GetFileSumString(const std::string& path) {
  auto sum = GetFileSum(path);
  return sum ? HexUpper(*sum) : std::string();
}

}  // namespace tally::identity
