#include "service/extract/zip_directory.h"

#include <algorithm>
#include <fstream>
#include <numeric>

namespace tally::extract {
namespace {

constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr size_t kEndSize = 22;
constexpr size_t kMaxComment = 0xFFFF;

uint64_t Le(const std::string& b, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

bool ReadAt(std::ifstream& in, uint64_t offset, size_t size, std::string* out) {
  out->assign(size, '\0');
  in.seekg(static_cast<std::streamoff>(offset));
  return in.read(out->data(), static_cast<std::streamsize>(size)).good();
}

}  // namespace

std::vector<uint64_t> CentralDirectoryOffsets(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const uint64_t file_size = static_cast<uint64_t>(in.tellg());
  if (file_size < kEndSize) return {};

  // The end record sits in the last 22 bytes plus at most a 64 KiB comment.
  const uint64_t tail_size = std::min<uint64_t>(file_size, kEndSize + kMaxComment);
  std::string tail;
  if (!ReadAt(in, file_size - tail_size, tail_size, &tail)) return {};
  size_t end = std::string::npos;
  for (size_t i = tail.size() - kEndSize + 1; i-- > 0;) {
    if (Le(tail, i, 4) == kEndSig) {
      end = i;
      break;
    }
  }
  if (end == std::string::npos) return {};
  const uint64_t end_at = file_size - tail_size + end;
  uint64_t count = Le(tail, end + 10, 2);
  uint64_t dir_size = Le(tail, end + 12, 4);
  uint64_t dir_at = Le(tail, end + 16, 4);

  if ((count == 0xFFFF || dir_size == 0xFFFFFFFF || dir_at == 0xFFFFFFFF) && end_at >= 20) {
    std::string locator, end64;
    if (!ReadAt(in, end_at - 20, 20, &locator) || Le(locator, 0, 4) != kEnd64LocatorSig) return {};
    if (!ReadAt(in, Le(locator, 8, 8), 56, &end64) || Le(end64, 0, 4) != kEnd64Sig) return {};
    count = Le(end64, 32, 8);
    dir_size = Le(end64, 40, 8);
    dir_at = Le(end64, 48, 8);
  }
  // An archive with bytes in front (a self-extractor) has its directory that much further on.
  const uint64_t shift = end_at >= dir_at + dir_size ? end_at - (dir_at + dir_size) : 0;
  if (dir_size > file_size || count > dir_size / 46) return {};
  std::string dir;
  if (!ReadAt(in, dir_at + shift, dir_size, &dir)) return {};

  std::vector<uint64_t> offsets;
  size_t p = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (p + 46 > dir.size() || Le(dir, p, 4) != kCentralSig) return {};
    const size_t name_len = Le(dir, p + 28, 2);
    const size_t extra_len = Le(dir, p + 30, 2);
    const size_t comment_len = Le(dir, p + 32, 2);
    if (p + 46 + name_len + extra_len + comment_len > dir.size()) return {};
    uint64_t offset = Le(dir, p + 42, 4);
    if (offset == 0xFFFFFFFF) {
      // ZIP64 extra field: sizes first, each present only when its 32-bit field is full.
      const bool usize64 = Le(dir, p + 24, 4) == 0xFFFFFFFF;
      const bool csize64 = Le(dir, p + 20, 4) == 0xFFFFFFFF;
      size_t x = p + 46 + name_len;
      const size_t x_end = x + extra_len;
      bool found = false;
      while (x + 4 <= x_end) {
        const uint64_t id = Le(dir, x, 2);
        const size_t len = Le(dir, x + 2, 2);
        if (x + 4 + len > x_end) break;
        if (id == 0x0001) {
          size_t at = x + 4 + (usize64 ? 8 : 0) + (csize64 ? 8 : 0);
          if (at + 8 <= x + 4 + len) {
            offset = Le(dir, at, 8);
            found = true;
          }
          break;
        }
        x += 4 + len;
      }
      if (!found) return {};
    }
    offsets.push_back(offset);
    p += 46 + name_len + extra_len + comment_len;
  }
  return offsets;
}

std::vector<size_t> DirectoryRanks(const std::vector<uint64_t>& directory_offsets,
                                   size_t entries_met) {
  if (directory_offsets.size() != entries_met) return {};
  std::vector<size_t> by_offset(directory_offsets.size());
  std::iota(by_offset.begin(), by_offset.end(), 0);
  std::stable_sort(by_offset.begin(), by_offset.end(),
                   [&](size_t a, size_t b) { return directory_offsets[a] < directory_offsets[b]; });
  for (size_t k = 1; k < by_offset.size(); ++k) {
    if (directory_offsets[by_offset[k]] == directory_offsets[by_offset[k - 1]]) return {};
  }
  return by_offset;  // the k-th entry in offset order is directory entry by_offset[k]
}

}  // namespace tally::extract
