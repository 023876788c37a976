// What the service asks of the remote platform: one call at a time, answered with a
// ResponsePack. The service's code holds a PlatformClient&; main.cc hands it the one client over
// the HTTPS transport (HttpsPlatformClient), tests a fake that answers from a table.
#pragma once

#include <string>

#include "common/http_client/encoding.h"
#include "common/http_client/multipart.h"
#include "common/http_client/response_pack.h"

namespace tally::remote {

// One call to the platform, at the host and port the client is configured with.
struct PlatformRequest {
  enum class Kind {
    kGet,         // GET `path` with `headers`
    kPostForm,    // POST of `values`, URL-encoded
    kUploadFile,  // POST of multipart/form-data: the file at `file_path` as the part
                  // `file_field`, then `fields`
  };
  Kind kind = Kind::kGet;
  std::string path;  // "/rpaLogin"
  http::HeaderMap headers;
  http::FormValues values;  // kPostForm
  http::FormFields fields;  // kUploadFile
  std::string file_field;   // kUploadFile
  std::string file_path;    // kUploadFile

  static PlatformRequest Get(std::string path, http::HeaderMap headers);
  static PlatformRequest PostForm(std::string path, http::HeaderMap headers,
                                  http::FormValues values);
  static PlatformRequest UploadFile(std::string path, http::HeaderMap headers,
                                    http::FormFields fields, std::string file_field,
                                    std::string file_path);
};

// Thread-safe: calls arrive from request threads and upload workers at once.
class PlatformClient {
 public:
  virtual ~PlatformClient() = default;

  // Never fails: a call that got no answer returns Code 500 with empty Data, and the reason is
  // logged where it was found.
  virtual http::ResponsePack Call(const PlatformRequest& request) = 0;
};

}  // namespace tally::remote
