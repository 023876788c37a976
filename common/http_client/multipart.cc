/*
 * Builds the multipart/form-data body of a file upload as a StreamedBody. The file part's headers
 * go into `head`, and the file's size is taken from disk now, while its bytes are left to be read
 * when the request is sent. The text fields and the closing delimiter go into `tail`. A fresh
 * boundary from RandomBoundary separates the parts and is repeated in the content type.
 * EscapeParam keeps a field or file name inside its quoted parameter and its header line.
 */
#include "common/http_client/multipart.h"

#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/path_rules.h"

namespace tally::http {
namespace {

// Quoted-string content of a part header parameter.
std::string EscapeParam(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Example: the name a"b followed by a CR comes out as a\"b%0D. Every other byte, including
  // non-ASCII ones, passes through unchanged.
  for (char c : text) {
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\r':
        out.append("%0D");
        break;
      case '\n':
        out.append("%0A");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The size of the file at `path`, which must open for reading.
Result<int64_t> ReadableSize(const std::string& path) {
  // Binary mode plus a seek to the end gives the byte count. The file is closed when `file` leaves
  // scope, on every return path.
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return MakeError("open " + path + ": " + std::strerror(errno), errno);
  if (std::fseek(file.get(), 0, SEEK_END) != 0) {
    return MakeError("read " + path + ": " + std::strerror(errno), errno);
  }
  // ftell returns -1 on failure, and that becomes an error carrying errno.
  const long size = std::ftell(file.get());
  if (size < 0) return MakeError("read " + path + ": " + std::strerror(errno), errno);
  return static_cast<int64_t>(size);
}

}  // namespace

Result<std::string> RandomBoundary() {
  unsigned char bytes[30];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return MakeError("no random bytes for the boundary");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    // Each byte becomes two digits, high nibble first: 0x3c gives "3c". So 30 bytes make 60
    // characters.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

Result<MultipartBody> BuildUploadBody(std::string_view file_field, const std::string& file_path,
                                      const FormFields& fields) {
  Result<std::string> boundary = RandomBoundary();
  if (!boundary) return boundary.error();
  const std::string delimiter = "--" + *boundary;

  MultipartBody out;
  std::string& body = out.body.head;
  body.append(delimiter).append("\r\n");
  body.append("Content-Disposition: form-data; name=\"")
      .append(EscapeParam(file_field.empty() ? "file" : file_field))
      .append("\"; filename=\"")
      .append(EscapeParam(platform::BaseName(file_path)))  // the system's separators
      .append("\"\r\nContent-Type: application/octet-stream\r\n\r\n");
  // An unreadable file ends the build here with ReadableSize's error, before any field is laid
  // out.
  Result<int64_t> size = ReadableSize(file_path);
  if (!size) return size.error();
  out.body.file_path = file_path;
  out.body.file_size = *size;

  std::string& tail = out.body.tail;

  // Fields come in the map's key order. Each part opens with CRLF, which ends the file bytes or
  // the previous value before the delimiter line. Values are written as given; only names are
  // escaped.
  for (const auto& [name, value] : fields) {
    tail.append("\r\n").append(delimiter).append("\r\n");
    tail.append("Content-Disposition: form-data; name=\"")
        .append(EscapeParam(name))
        .append("\"\r\n\r\n")
        .append(value);
  }
  // The trailing "--" on the last delimiter marks the end of the whole multipart body.
  tail.append("\r\n").append(delimiter).append("--\r\n");
  out.content_type = "multipart/form-data; boundary=" + *boundary;
  return out;
}

}  // namespace tally::http
