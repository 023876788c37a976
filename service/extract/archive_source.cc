#include "service/extract/archive_source.h"

#include <algorithm>
#include <cstdio>

#include "common/log.h"

namespace tally::extract {
namespace {

constexpr size_t kBlock = 256 * 1024;

}  // namespace

ArchiveSource::ArchiveSource(const platform::OpenedFile& file) : file_(file) {}

Result<size_t> ArchiveSource::ReadAt(int64_t offset, size_t size, std::string* out) {
  TALLY_CHECK_SEQUENCE(sequence_);
  out->resize(size);
  Result<size_t> got = file_.ReadAt(offset, out->data(), size);
  if (!got) {
    failed_ = true;
    out->clear();
    return got.error();
  }
  out->resize(*got);
  Digested(offset, out->data(), out->size());
  return got;
}

void ArchiveSource::Digested(int64_t offset, const char* data, size_t size) {
  const int64_t end = offset + static_cast<int64_t>(size);
  if (offset > digested_ || end <= digested_) return;
  const int64_t skip = digested_ - offset;
  sha_.Update(data + skip, static_cast<size_t>(end - digested_));
  digested_ = end;
}

void ArchiveSource::Rewind() {
  TALLY_CHECK_SEQUENCE(sequence_);
  position_ = 0;
  for (Block& b : blocks_) b = Block{};
}

Result<std::string_view> ArchiveSource::NextBlock() {
  TALLY_CHECK_SEQUENCE(sequence_);
  // A reader that seeks back into a block it was handed (the ZIP reader takes the first block,
  // looks at the end, comes back to the start, and goes to each entry's header from the
  // directory) gets the rest of that block again, not a second read.
  for (const Block& b : blocks_) {
    const int64_t end = b.at + static_cast<int64_t>(b.bytes.size());
    if (position_ >= b.at && position_ < end) {
      std::string_view rest = std::string_view(b.bytes).substr(position_ - b.at);
      position_ = end;
      return rest;
    }
  }
  // The block handed out last stays as it is: the reader may still be using it.
  Block& b = blocks_[next_block_];
  next_block_ = (next_block_ + 1) % blocks_.size();
  Result<size_t> got = ReadAt(position_, kBlock, &b.bytes);
  if (!got) return got.error();
  b.at = position_;
  position_ += static_cast<int64_t>(*got);
  return std::string_view(b.bytes);
}

int64_t ArchiveSource::Seek(int64_t offset, int whence) {
  TALLY_CHECK_SEQUENCE(sequence_);
  int64_t to = offset;
  if (whence == SEEK_CUR) to += position_;
  if (whence == SEEK_END) to += size();
  if (to < 0) return -1;
  position_ = to;
  return to;
}

int64_t ArchiveSource::Skip(int64_t request) {
  TALLY_CHECK_SEQUENCE(sequence_);
  const int64_t skipped = std::min<int64_t>(request, std::max<int64_t>(0, size() - position_));
  position_ += skipped;
  return skipped;
}

std::string ArchiveSource::Digest() {
  TALLY_CHECK_SEQUENCE(sequence_);
  if (!elsewhere_.empty()) return elsewhere_;
  std::string chunk;
  while (!failed_) {
    Result<size_t> got = ReadAt(digested_, kBlock, &chunk);
    if (!got) {
      TLOG("get file sum failed! error: {}", got.error().message);
      break;
    }
    if (*got == 0) return HexUpper(sha_.Final());
  }
  return {};
}

}  // namespace tally::extract
