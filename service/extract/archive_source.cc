#include "service/extract/archive_source.h"

#include <archive.h>

#include <algorithm>

#include "common/log.h"

namespace tally::extract {
namespace {

constexpr size_t kBlock = 256 * 1024;

}  // namespace

ArchiveSource::ArchiveSource(const platform::OpenedFile& file) : file_(file) {}

Result<size_t> ArchiveSource::ReadAt(int64_t offset, size_t size, std::string* out) {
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

struct ReaderCallbacks {
  static la_ssize_t OnRead(archive* a, void* self, const void** block);
  static la_int64_t OnSeek(archive* a, void* self, la_int64_t offset, int whence);
  static la_int64_t OnSkip(archive* a, void* self, la_int64_t request);
};

la_ssize_t ReaderCallbacks::OnRead(archive* a, void* self, const void** block) {
  auto* s = static_cast<ArchiveSource*>(self);
  // A reader that seeks back into a block it was handed (the ZIP reader takes the first block,
  // looks at the end, comes back to the start, and goes to each entry's header from the
  // directory) gets the rest of that block again, not a second read.
  for (const ArchiveSource::Block& b : s->blocks_) {
    const int64_t end = b.at + static_cast<int64_t>(b.bytes.size());
    if (s->position_ >= b.at && s->position_ < end) {
      *block = b.bytes.data() + (s->position_ - b.at);
      const la_ssize_t rest = static_cast<la_ssize_t>(end - s->position_);
      s->position_ = end;
      return rest;
    }
  }
  // The block handed out last stays as it is: the reader may still be using it.
  ArchiveSource::Block& b = s->blocks_[s->next_block_];
  s->next_block_ = (s->next_block_ + 1) % s->blocks_.size();
  Result<size_t> got = s->ReadAt(s->position_, kBlock, &b.bytes);
  if (!got) {
    archive_set_error(a, got.error().code, "%s", got.error().message.c_str());
    return -1;
  }
  b.at = s->position_;
  s->position_ += static_cast<int64_t>(*got);
  *block = b.bytes.data();
  return static_cast<la_ssize_t>(*got);
}

la_int64_t ReaderCallbacks::OnSeek(archive* a, void* self, la_int64_t offset, int whence) {
  auto* s = static_cast<ArchiveSource*>(self);
  int64_t to = offset;
  if (whence == SEEK_CUR) to += s->position_;
  if (whence == SEEK_END) to += s->size();
  if (to < 0) {
    archive_set_error(a, EINVAL, "seek before the start of the archive");
    return ARCHIVE_FATAL;
  }
  s->position_ = to;
  return to;
}

la_int64_t ReaderCallbacks::OnSkip(archive* /*a*/, void* self, la_int64_t request) {
  auto* s = static_cast<ArchiveSource*>(self);
  const int64_t room = std::max<int64_t>(0, s->size() - s->position_);
  const int64_t skipped = std::min<int64_t>(request, room);
  s->position_ += skipped;
  return skipped;
}

int ArchiveSource::OpenReader(::archive* reader) {
  position_ = 0;
  for (Block& b : blocks_) b = Block{};
  archive_read_set_read_callback(reader, &ReaderCallbacks::OnRead);
  archive_read_set_seek_callback(reader, &ReaderCallbacks::OnSeek);
  archive_read_set_skip_callback(reader, &ReaderCallbacks::OnSkip);
  archive_read_set_callback_data(reader, this);
  return archive_read_open1(reader);
}

std::string ArchiveSource::Digest() {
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
