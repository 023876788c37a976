/*
 * Serves a body laid out as head, file and tail to libcurl through one running offset. Read fills
 * libcurl's buffer through ReadInto, which copies from the head and tail strings and reads the
 * middle from disk with FromFile. Seek moves the offset back for a resend. The first file error is
 * kept in failure_, and from then on every Read aborts.
 */
#include "common/http_client/body_reader.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tally::http {

BodyReader::~BodyReader() {
  if (file_ != nullptr) std::fclose(file_);
}

size_t BodyReader::Read(char* buffer, size_t size, size_t items, void* self) {
  auto* reader = static_cast<BodyReader*>(self);
  const size_t n = reader->ReadInto(buffer, size * items);
  // A failure aborts the transfer instead of returning the short count: a 0 would tell libcurl the
  // body had ended, and it would send the body short.
  return reader->failure_.empty() ? n : CURL_READFUNC_ABORT;
}

int BodyReader::Seek(void* self, int64_t offset, int origin) {
  auto* reader = static_cast<BodyReader*>(self);
  // Only absolute positions inside the body are accepted; an offset equal to total is allowed and
  // makes the next Read return 0, the end.
  if (origin != SEEK_SET || offset < 0 || offset > reader->body_.total()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  reader->offset_ = offset;
  return CURL_SEEKFUNC_OK;
}

size_t BodyReader::ReadInto(char* buffer, size_t room) {
  const int64_t head = static_cast<int64_t>(body_.head.size());
  const int64_t file_end = head + body_.file_size;
  size_t done = 0;
  // Each turn copies from the one segment that holds offset_; e.g. with head 100, file 1000 and
  // tail 50, file_end is 1100 and offset 1100 reads tail byte 0.
  while (done < room && offset_ < body_.total() && failure_.empty()) {
    size_t n = 0;
    if (offset_ < head) {
      n = std::min<size_t>(room - done, static_cast<size_t>(head - offset_));
      std::memcpy(buffer + done, body_.head.data() + offset_, n);
    } else if (offset_ < file_end) {
      n = FromFile(buffer + done, std::min<size_t>(room - done, static_cast<size_t>(file_end - offset_)));
      // A file read that gives nothing ends this fill; failure_ is set by then, so Read aborts.
      if (n == 0) break;
    } else {
      const size_t at = static_cast<size_t>(offset_ - file_end);
      n = std::min(room - done, body_.tail.size() - at);
      std::memcpy(buffer + done, body_.tail.data() + at, n);
    }
    done += n;
    offset_ += static_cast<int64_t>(n);
  }
  return done;
}

size_t BodyReader::FromFile(char* buffer, size_t room) {
  const std::string& path = body_.file_path;
  if (file_ == nullptr) {
    file_ = std::fopen(path.c_str(), "rb");
    if (file_ == nullptr) {
      failure_ = "open " + path + ": " + std::strerror(errno);
      return 0;
    }
  }
  // The file is sought to its own position at every read, so a rewind by Seek needs no other
  // bookkeeping.
  const int64_t at = offset_ - static_cast<int64_t>(body_.head.size());
  if (std::fseek(file_, static_cast<long>(at), SEEK_SET) != 0) {
    failure_ = "read " + path + ": " + std::strerror(errno);
    return 0;
  }
  const size_t n = std::fread(buffer, 1, room, file_);
  if (n == 0) {
    // The size was announced when the body was laid out: a file that shrank since cannot be
    // sent as announced.
    failure_ = std::ferror(file_) ? "read " + path + ": " + std::strerror(errno)
                                  : "read " + path + ": the file became shorter while it was sent";
  }
  return n;
}

}  // namespace tally::http
