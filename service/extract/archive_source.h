// The bytes of one opened archive for its readers. libarchive (through its callbacks) and the
// ZIP directory reader both read through the one handle the archive was opened with, and the
// SHA-256 of the whole file is taken from those same reads: the archive is opened once and its
// bytes are read once, whatever the readers need of them.
//
// Thread-safety: used by one thread (checked in builds with assertions).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/digest.h"
#include "common/result.h"
#include "common/sequence_checker.h"
#include "platform/opened_file.h"

namespace tally::extract {

class ArchiveSource {
 public:
  // `file` must outlive this object.
  explicit ArchiveSource(const platform::OpenedFile& file);

  ArchiveSource(const ArchiveSource&) = delete;
  ArchiveSource& operator=(const ArchiveSource&) = delete;

  // The opened file it reads.
  const platform::OpenedFile& file() const { return file_; }

  // The size when the file was opened.
  int64_t size() const { return file_.size(); }

  // Reads up to `size` bytes at `offset` into `out` (fewer at the end of the file). Bytes that
  // continue what has been digested so far are digested on the way.
  Result<size_t> ReadAt(int64_t offset, size_t size, std::string* out);

  // The archive reader's view: a place in the file that starts at 0, the next block from it
  // (empty at the end), and moves of the place (Seek gives -1 for a place before the start).
  void Rewind();
  Result<std::string_view> NextBlock();
  int64_t Seek(int64_t offset, int whence);
  int64_t Skip(int64_t request);

  // The SHA-256 of the whole file as 64 upper-case hexadecimal digits, reading now only what
  // no reader has read in order; empty when a read fails.
  std::string Digest();

  // The digest as another reader of the same file took it (the process that unpacked it);
  // Digest() gives it from now on.
  void DigestedElsewhere(std::string digest) { elsewhere_ = std::move(digest); }

 private:
  void Digested(int64_t offset, const char* data, size_t size);

  const platform::OpenedFile& file_;
  int64_t position_ = 0;  // the archive reader's place in the file
  struct Block {
    int64_t at = 0;  // where in the file
    std::string bytes;
  };
  std::array<Block, 2> blocks_;  // the last two blocks handed to the archive reader
  size_t next_block_ = 0;        // the one the next read replaces
  Sha256Stream sha_;
  int64_t digested_ = 0;  // the digest covers [0, digested_)
  bool failed_ = false;
  std::string elsewhere_;
  SequenceChecker sequence_;
};

}  // namespace tally::extract
