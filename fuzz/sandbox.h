// A private scratch folder for fuzz targets that need files: made once per process, in
// memory where the machine has /dev/shm, removed at exit.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "common/log.h"

namespace tally::fuzz {

inline const std::filesystem::path& Sandbox() {
  static const std::filesystem::path dir = [] {
    std::string root = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string pattern = root + "/tally-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    // Log lines of the code under test would only slow the run down.
    (void)Log::Get().OpenFile("/dev/null");
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(Sandbox(), ignored);
    });
    return std::filesystem::path(pattern);
  }();
  return dir;
}

inline void WriteFile(const std::filesystem::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) std::abort();
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace tally::fuzz
