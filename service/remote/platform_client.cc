/*
 * Builds the three kinds of PlatformRequest. PostForm and UploadFile start from Get, which sets
 * the path and headers, then overwrite the kind and fill only the members their kind uses, leaving
 * the others empty.
 */
#include "service/remote/platform_client.h"

namespace tally::remote {

PlatformRequest PlatformRequest::Get(std::string path, http::HeaderMap headers) {
  PlatformRequest r;
  r.kind = Kind::kGet;
  r.path = std::move(path);
  r.headers = std::move(headers);
  return r;
}

PlatformRequest PlatformRequest::PostForm(std::string path, http::HeaderMap headers,
                                          http::FormValues values) {
  // Get sets kind to kGet, so the kind must be overwritten after this line.
  PlatformRequest r = Get(std::move(path), std::move(headers));
  r.kind = Kind::kPostForm;
  r.values = std::move(values);
  return r;
}

PlatformRequest PlatformRequest::UploadFile(std::string path, http::HeaderMap headers,
                                            http::FormFields fields, std::string file_field,
                                            std::string file_path) {
  PlatformRequest r = Get(std::move(path), std::move(headers));
  r.kind = Kind::kUploadFile;
  r.fields = std::move(fields);
  r.file_field = std::move(file_field);
  r.file_path = std::move(file_path);
  return r;
}

}  // namespace tally::remote
