// The bytes of one opened archive for its readers. libarchive (through its callbacks) and the
// ZIP directory reader both read through the one handle the archive was opened with, and the
// SHA-256 of the whole file is taken from those same reads: the archive is opened once and its
// bytes are read once, whatever the readers need of them.
//
// Thread-safety: one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/digest.h"
#include "common/result.h"
#include "platform/opened_file.h"

struct archive;  // libarchive's reader

namespace tally::extract {

class ArchiveSource {
 public:
  // `file` must outlive this object.
  explicit ArchiveSource(const platform::OpenedFile& file);

  ArchiveSource(const ArchiveSource&) = delete;
  ArchiveSource& operator=(const ArchiveSource&) = delete;

  // The size when the file was opened.
  int64_t size() const { return file_.size(); }

  // Reads up to `size` bytes at `offset` into `out` (fewer at the end of the file). Bytes that
  // continue what has been digested so far are digested on the way.
  Result<size_t> ReadAt(int64_t offset, size_t size, std::string* out);

  // Lets `reader` read this source from its start (it may seek and skip), then opens it.
  int OpenReader(::archive* reader);

  // The SHA-256 of the whole file as 64 upper-case hexadecimal digits, reading now only what
  // no reader has read in order; empty when a read fails.
  std::string Digest();

 private:
  friend struct ReaderCallbacks;  // libarchive's read, seek and skip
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
};

}  // namespace tally::extract
