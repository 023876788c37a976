// Feeds a streamed request body to libcurl: the head, then the file's bytes as they are read
// from disk, then the tail. One reader per request; libcurl may rewind it (a retried send).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/http_client/request.h"

namespace tally::http {

class BodyReader {
 public:
  explicit BodyReader(const StreamedBody& body) : body_(body) {}
  ~BodyReader();
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;

  // libcurl's read and seek callbacks; `self` is the reader.
  static size_t Read(char* buffer, size_t size, size_t items, void* self);
  static int Seek(void* self, int64_t offset, int origin);

  // What went wrong with the file while sending; empty when nothing did.
  const std::string& failure() const { return failure_; }

 private:
  size_t ReadInto(char* buffer, size_t room);
  size_t FromFile(char* buffer, size_t room);

  const StreamedBody& body_;
  int64_t offset_ = 0;  // of the next byte of the whole body
  std::FILE* file_ = nullptr;
  std::string failure_;
};

}  // namespace tally::http
