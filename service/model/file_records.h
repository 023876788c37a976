// The records of archives and the files extracted from them: rows of "filesinfo" (a two-level
// tree: archive rows with zip_file_id 0, and under each one row per extracted file), and the
// extraction's report of one file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json/writer.h"
#include "common/timestamp.h"
#include "service/model/row_state.h"

namespace tally::model {

// One row of "filesinfo", as the store reads and writes it and the local API writes it. While
// an archive is processed, archive::Archive holds its row.
struct FilesInfo {
  int64_t Id = 0;
  Timestamp CreateTime{};
  int64_t ZipFileId = 0;   // 0 for an archive row; the archive's Id for an extracted file
  std::string FileName{};  // full path
  int64_t Size = 0;
  Timestamp FileTime{};
  std::string ExtType{};  // with its leading dot, as found
  int64_t UserId = 0;
  int64_t CompanyId = 0;
  std::string Url{};
  Timestamp UploadedTime{};  // JSON "upload_time"
  std::string Description{};  // JSON "description"
  std::string Sum{};         // column file_sum; no JSON key
  int64_t Status = 0;
  int64_t FileNumber = 0;
  std::string CompanyName{};
  // The archive's outcome counts while it is processed: never stored, always 0 in rows read
  // from the table (the JSON form writes them all the same).
  int64_t JobsDone = 0;
  int64_t JobsFailed = 0;
  int64_t JobsIgnored = 0;

  void ToJson(json::Writer& w) const;
};

// A list of rows as an answer carries it: an empty list is written as null or as [].
struct FilesInfoList {
  std::vector<FilesInfo> items{};
  bool null_when_empty = false;

  void ToJson(json::Writer& w) const;
};

// One extracted file as the archive reader reports it. In memory only; no JSON form.
struct UnpackedFile {
  int64_t FileId = 0;  // the row number once stored; 0 while there is none
  int64_t Size = 0;
  std::string PathName{};
  std::string Ext{};  // with its dot
  Timestamp CreateTime{};
  Timestamp ModifiedAt{};
  std::string Description{};  // "已解压" when extracted
  int64_t Status = 0;
};

// Field-named texts for log lines ({Id:1 ...} and model.FilesInfo{Id:1, ...}); the lists are
// written as [{...} {...}] and []model.FilesInfo{...}.
std::string PlusText(const UnpackedFile& file);
std::string PlusText(const FilesInfo& file);
std::string PlusText(const std::vector<FilesInfo>& files);
std::string GoSyntax(const FilesInfo& file);
std::string GoSyntax(const std::vector<FilesInfo>& files);

}  // namespace tally::model
