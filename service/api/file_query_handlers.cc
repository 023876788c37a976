// "/queryZipFilesNumber", "/queryZipFiles" and "/queryUploadFiles": what the pipeline did for
// the user, read-only; and "/retryFailedFiles", which sends an archive's failed files again.
#include <fmt/format.h>

#include "common/log.h"
#include "service/api/local_api.h"
#include "service/envelope/predefined.h"
#include "service/envelope/request_id.h"
#include "service/model/wire_names.h"

namespace tally::api {
// Answers with the number of the user's watched files as the envelope's data, once SignedInUser
// has let the request through.
void LocalApi::HandleArchiveCount(const httpd::HttpRequest& req, httpd::HttpResponse& res) {
  const std::string id = envelope::MakeRequestId("queryZipFilesNumber", '@');
  res.headers.Set("Content-Type", kJsonType);
  std::optional<model::UserInfo> user = SignedInUser(req, res, id);
  if (!user) return;
  Result<int64_t> count = deps_.store.FindUserWatchedFilesNumber(user->UserId);
  if (!count) {
    TLOG("{}, FindUserWatchedFilesNumber error: {}", id, count.error().message);
    Answer(res, envelope::ErrInternalInfo(), id);
    return;
  }
  TLOG("get zip files number = {}", *count);
  Answer(res, envelope::OK().WithData(*count), id);
}

// The archive list and the file list of one archive share QueryPage; the flag picks the request
// id, whether an archive id is read, and which store query runs.
void LocalApi::HandleArchives(const httpd::HttpRequest& req, httpd::HttpResponse& res) {
  QueryPage(req, res, /*files_of_archive=*/false);
}

void LocalApi::HandleArchiveFiles(const httpd::HttpRequest& req, httpd::HttpResponse& res) {
  QueryPage(req, res, /*files_of_archive=*/true);
}

void LocalApi::QueryPage(const httpd::HttpRequest& req, httpd::HttpResponse& res,
                         bool files_of_archive) {
  const std::string id =
      envelope::MakeRequestId(files_of_archive ? "queryUploadFiles" : "queryZipFiles", '@');
  res.headers.Set("Content-Type", kJsonType);
  std::optional<model::UserInfo> user = SignedInUser(req, res, id);
  if (!user) return;
  const std::string page_text = req.FormValue(wire::kPage);
  const std::string size_text = req.FormValue(wire::kPageSize);
  TLOG("{} params: page= {} , size= {}", id, page_text, size_text);
  std::optional<int64_t> page = ParseInt64(page_text);
  std::optional<int64_t> size = ParseInt64(size_text);
  // The archive list reads no archive id; 0 only lets the check below pass.
  std::optional<int64_t> zip_id =
      files_of_archive ? ParseInt64(req.FormValue(wire::kArchiveIdArg)) : 0;
  // Any parameter that is missing or not a decimal integer is a parameter error, and so is an
  // archive id of 0 or less for the file list.
  if (!page || !size || !zip_id || (files_of_archive && *zip_id <= 0)) {
    Answer(res, envelope::ErrParam(), id);
    return;
  }
  // Page and size become an offset and a limit, so page 2 of size 10 gives offset 10 and limit 10.
  const PageWindow window = MakePageWindow(*page, *size);

  if (!files_of_archive) {
    Result<model::FilesInfoList> rows =
        deps_.store.FindUserWatchedFiles(user->UserId, window.offset, window.limit);
    if (!rows) {
      TLOG("{}, FindUserWatchedFiles error: {}", id, rows.error().message);
      Answer(res, envelope::ErrInternalInfo(), id);
      return;
    }
    TLOG("get zip files: {}", model::PlusText(rows->items));
    Answer(res, envelope::OK().WithData(std::move(*rows)), id);
    return;
  }
  // The query takes the user's id as well as the archive's.
  Result<model::FilesInfoList> rows =
      deps_.store.FindUploadedFiles(user->UserId, *zip_id, window.offset, window.limit);
  if (!rows) {
    TLOG("{}, FindUploadedFiles error: {}", id, rows.error().message);
    Answer(res, envelope::ErrInternalInfo(), id);
    return;
  }
  TLOG("get uploaded-files: {}", model::PlusText(rows->items));
  Answer(res, envelope::OK().WithData(std::move(*rows)), id);
}

void LocalApi::HandleRetryFailedFiles(const httpd::HttpRequest& req, httpd::HttpResponse& res) {
  const std::string id = envelope::MakeRequestId("retryFailedFiles", '@');
  res.headers.Set("Content-Type", kJsonType);
  std::optional<model::UserInfo> user = SignedInUser(req, res, id);
  if (!user) return;
  const std::string zip_text = req.FormValue(wire::kArchiveIdArg);
  TLOG("{} params: zip_id= {}", id, zip_text);
  std::optional<int64_t> zip_id = ParseInt64(zip_text);
  // Only a positive archive id is accepted, as for the file list.
  if (!zip_id || *zip_id <= 0) {
    Answer(res, envelope::ErrParam(), id);
    return;
  }
  // The retry action is optional in the dependencies; when none was given, the request ends with
  // an internal error.
  if (!deps_.retry_failed_files) {
    Answer(res, envelope::ErrInternalInfo(), id);
    return;
  }
  Result<int64_t> posted = deps_.retry_failed_files(user->UserId, *zip_id);
  if (!posted) {
    // The failure's own message goes to the client in the error envelope.
    Answer(res, envelope::Err().WithMsg(posted.error().message), id);
    return;
  }
  // The number of files posted again is both the data and part of the message.
  Answer(res,
         envelope::OK().WithMsg(fmt::format("已开始重新上传{}个失败文件", *posted)).WithData(*posted),
         id);
}

}  // namespace tally::api
