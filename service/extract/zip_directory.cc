#include "service/extract/zip_directory.h"

#include <algorithm>
#include <array>
#include <numeric>

#include "common/json/utf8.h"

namespace tally::extract {
namespace {

constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr size_t kEndSize = 22;
constexpr size_t kMaxComment = 0xFFFF;
constexpr uint16_t kUtf8Flag = 0x0800;
constexpr uint16_t kZip64Field = 0x0001;
constexpr uint16_t kUnicodePathField = 0x7075;

uint64_t Le(std::string_view b, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

bool ReadAt(ArchiveSource& in, uint64_t offset, size_t size, std::string* out) {
  Result<size_t> got = in.ReadAt(static_cast<int64_t>(offset), size, out);
  return got && *got == size;
}

// Where the end record starts in `tail`, searched from the back; npos when it is not there.
size_t EndRecordIn(std::string_view tail) {
  if (tail.size() < kEndSize) return std::string::npos;
  for (size_t i = tail.size() - kEndSize + 1; i-- > 0;) {
    if (Le(tail, i, 4) == kEndSig) return i;
  }
  return std::string::npos;
}

// The data of the first extra field `id` in `extra`; none when there is none.
std::optional<std::string_view> ExtraField(std::string_view extra, uint16_t id) {
  size_t x = 0;
  while (x + 4 <= extra.size()) {
    const uint64_t field = Le(extra, x, 2);
    const size_t len = Le(extra, x + 2, 2);
    if (x + 4 + len > extra.size()) break;
    if (field == id) return extra.substr(x + 4, len);
    x += 4 + len;
  }
  return std::nullopt;
}

bool ValidUtf8(std::string_view s) {
  char32_t ignored;
  for (size_t i = 0, n; i < s.size(); i += n) {
    if ((n = json::DecodeUtf8(s, i, ignored)) == 0) return false;
  }
  return true;
}

std::string_view UpToNul(std::string_view s) { return s.substr(0, s.find('\0')); }

}  // namespace

uint32_t Crc32(std::string_view data) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char ch : data) crc = table[(crc ^ ch) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

std::optional<std::string> UnflaggedUtf8Name(uint16_t flags, std::string_view name,
                                             std::string_view extra) {
  if ((flags & kUtf8Flag) != 0) return std::nullopt;
  // Version 1, the CRC-32 of the stored name bytes, then the name in UTF-8: a field whose CRC
  // differs was written for another name (the name was changed by a tool that kept the field).
  if (auto field = ExtraField(extra, kUnicodePathField); field && field->size() >= 5) {
    const std::string_view text = UpToNul(field->substr(5));
    if ((*field)[0] == 1 && Le(*field, 1, 4) == Crc32(name) && ValidUtf8(text)) {
      return std::string(text);
    }
  }
  name = UpToNul(name);
  // A lead byte of E0 or above starts a character at U+0800 or above, as every CJK character
  // is. Short GB18030 names such as 凭证 or 通知 are also valid UTF-8, but only as two-byte
  // characters (Latin, Greek, Hebrew...), so they are not mistaken for UTF-8.
  const bool wide = std::any_of(name.begin(), name.end(),
                                [](char c) { return static_cast<unsigned char>(c) >= 0xE0; });
  if (wide && ValidUtf8(name)) return std::string(name);
  return std::nullopt;
}

std::vector<DirectoryEntry> ReadCentralDirectory(ArchiveSource& in) {
  const uint64_t file_size = static_cast<uint64_t>(in.size());
  if (file_size < kEndSize) return {};

  // The end record sits in the last 22 bytes plus at most a 64 KiB comment. Most archives
  // have no comment: a short tail is read first, the longest one only when it must be.
  std::string tail;
  size_t end = std::string::npos;
  uint64_t tail_size = 0;
  for (uint64_t want : {uint64_t{kEndSize + 1024}, uint64_t{kEndSize + kMaxComment}}) {
    tail_size = std::min<uint64_t>(file_size, want);
    if (!ReadAt(in, file_size - tail_size, tail_size, &tail)) return {};
    if ((end = EndRecordIn(tail)) != std::string::npos || tail_size == file_size) break;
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

  std::vector<DirectoryEntry> entries;
  size_t p = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (p + 46 > dir.size() || Le(dir, p, 4) != kCentralSig) return {};
    const size_t name_len = Le(dir, p + 28, 2);
    const size_t extra_len = Le(dir, p + 30, 2);
    const size_t comment_len = Le(dir, p + 32, 2);
    if (p + 46 + name_len + extra_len + comment_len > dir.size()) return {};
    const std::string_view name = std::string_view(dir).substr(p + 46, name_len);
    const std::string_view extra = std::string_view(dir).substr(p + 46 + name_len, extra_len);
    uint64_t offset = Le(dir, p + 42, 4);
    if (offset == 0xFFFFFFFF) {
      // ZIP64 extra field: sizes first, each present only when its 32-bit field is full.
      const bool usize64 = Le(dir, p + 24, 4) == 0xFFFFFFFF;
      const bool csize64 = Le(dir, p + 20, 4) == 0xFFFFFFFF;
      const size_t at = (usize64 ? 8 : 0) + (csize64 ? 8 : 0);
      auto zip64 = ExtraField(extra, kZip64Field);
      if (!zip64 || at + 8 > zip64->size()) return {};
      offset = Le(*zip64, at, 8);
    }
    const uint16_t flags = static_cast<uint16_t>(Le(dir, p + 8, 2));
    entries.push_back({offset, UnflaggedUtf8Name(flags, name, extra)});
    p += 46 + name_len + extra_len + comment_len;
  }
  return entries;
}

std::vector<size_t> DirectoryRanks(const std::vector<DirectoryEntry>& directory,
                                   size_t entries_met) {
  if (directory.size() != entries_met) return {};
  auto offset = [&](size_t i) { return directory[i].local_offset; };
  std::vector<size_t> by_offset(directory.size());
  std::iota(by_offset.begin(), by_offset.end(), 0);
  std::stable_sort(by_offset.begin(), by_offset.end(),
                   [&](size_t a, size_t b) { return offset(a) < offset(b); });
  for (size_t k = 1; k < by_offset.size(); ++k) {
    if (offset(by_offset[k]) == offset(by_offset[k - 1])) return {};
  }
  return by_offset;  // the k-th entry in offset order is directory entry by_offset[k]
}

}  // namespace tally::extract
