/*
 * Reads a file in 16 KiB chunks into one string, turning an open or read failure into an error
 * that carries errno.
 */
#include "common/read_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/plain_files.h"

namespace tally {

Result<std::string> ReadWholeFile(const std::filesystem::path& path) {
  std::FILE* f = platform::OpenForReading(path);
  if (f == nullptr) {
    int err = errno;
    return MakeError("open " + path.string() + ": " + std::strerror(err), err);
  }
  std::string out;
  char buf[16 * 1024];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // errno is taken before fclose, which may change it.
  int err = std::ferror(f) ? errno : 0;
  std::fclose(f);
  // A directory opens but does not read.
  if (err != 0) return MakeError("read " + path.string() + ": " + std::strerror(err), err);
  return out;
}

}  // namespace tally
