// The multipart/form-data body of a file upload: its part headers and fields laid out in
// memory around the file's bytes, which are read from disk while the request is sent.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/http_client/request.h"
#include "common/result.h"

namespace tally::http {

// Text field name to its value.
using FormFields = std::map<std::string, std::string>;

struct MultipartBody {
  std::string content_type;  // "multipart/form-data; boundary=<60 hex digits>"
  StreamedBody body;
};

// 60 lower-case hexadecimal digits from 30 random bytes.
Result<std::string> RandomBoundary();

// Opens the file at `file_path` now (to take its size and fail early when it cannot be read)
// and lays out the body: the file part first (field
// `file_field`, or "file" when it is empty; file name = last element of the path; content
// type application/octet-stream), then one part per text field. In the part headers a double
// quote or backslash is escaped with a backslash, and CR and LF are written as %0D and %0A so a
// name can never end its header line. The error says what could not be opened or read.
Result<MultipartBody> BuildUploadBody(std::string_view file_field, const std::string& file_path,
                                      const FormFields& fields);

}  // namespace tally::http
