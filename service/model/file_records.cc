/*
 * Writes the records of archives and extracted files in three text forms: JSON for the local API,
 * and two Go-style field listings for log lines. Fields builds one GoStruct of a FilesInfo with
 * the Go struct's field names and order, and both PlusText and GoSyntax of a row render from it.
 * Plus gives the {Name:value ...} form and Sharp the model.FilesInfo{...} form, and the list forms
 * only join those texts. The JSON keys come from the wire constants instead of the Go names.
 */
#include "service/model/file_records.h"

#include "service/model/go_syntax.h"
#include "service/model/wire_names.h"

namespace tally::model {
namespace {

GoStruct Fields(const FilesInfo& f) {
  GoStruct s("model.FilesInfo");
  // Sum is listed here but not in ToJson, which has no key for it.
  s.Int("Id", f.Id)
      .Time("CreateTime", f.CreateTime)
      .Int("ZipFileId", f.ZipFileId)
      .Text("FileName", f.FileName)
      .Int("Size", f.Size)
      .Time("FileTime", f.FileTime)
      .Text("ExtType", f.ExtType)
      .Int("UserId", f.UserId)
      .Int("CompanyId", f.CompanyId)
      .Text("Url", f.Url)
      .Time("UploadedTime", f.UploadedTime)
      .Text("Describle", f.Description)
      .Text("Sum", f.Sum)
      .Int("Status", f.Status)
      .Int("FileNumber", f.FileNumber)
      .Text("CompanyName", f.CompanyName)
      .Int("JobsDone", f.JobsDone)
      .Int("JobsFailed", f.JobsFailed)
      .Int("JobsIgnored", f.JobsIgnored);
  return s;
}

}  // namespace

void FilesInfo::ToJson(json::Writer& w) const {
  w.BeginObject();
  w.Key(wire::kId).Int(Id);
  w.Key(wire::kCreateTime).Time(CreateTime);
  // ZipFileId goes out under the archive-id key.
  w.Key(wire::kArchiveId).Int(ZipFileId);
  w.Key(wire::kFileName).String(FileName);
  w.Key(wire::kSize).Int(Size);
  w.Key(wire::kFileTime).Time(FileTime);
  w.Key(wire::kExtType).String(ExtType);
  w.Key(wire::kUserId).Int(UserId);
  w.Key(wire::kCompanyId).Int(CompanyId);
  w.Key(wire::kUrl).String(Url);
  w.Key(wire::kUploadTime).Time(UploadedTime);
  w.Key(wire::kDescription).String(Description);
  w.Key(wire::kStatus).Int(Status);
  w.Key(wire::kFileNumber).Int(FileNumber);
  w.Key(wire::kCompanyName).String(CompanyName);
  w.Key(wire::kJobsDone).Int(JobsDone);
  w.Key(wire::kJobsFailed).Int(JobsFailed);
  w.Key(wire::kJobsIgnored).Int(JobsIgnored);
  w.EndObject();
}

void FilesInfoList::ToJson(json::Writer& w) const {
  // Only an empty list with null_when_empty writes null; an empty list otherwise writes [], and a
  // non-empty one always writes its items.
  if (items.empty() && null_when_empty) {
    w.Null();
    return;
  }
  w.List(items);
}

std::string PlusText(const UnpackedFile& f) {
  return GoStruct("model.UnzipedFileInfo")
      .Int("FileId", f.FileId)
      .Int("Size", f.Size)
      .Text("PathName", f.PathName)
      .Text("Ext", f.Ext)
      .Time("CreateTime", f.CreateTime)
      .Time("ModifiedAt", f.ModifiedAt)
      .Text("Describle", f.Description)
      .Int("Status", f.Status)
      .Plus();
}

std::string PlusText(const FilesInfo& file) { return Fields(file).Plus(); }

std::string PlusText(const std::vector<FilesInfo>& files) {
  std::string out = "[";
  for (size_t i = 0; i < files.size(); ++i) {
    // Items are separated by one space: two rows give "[{Id:1 ...} {Id:2 ...}]" and none gives
    // "[]".
    if (i > 0) out += ' ';
    out += PlusText(files[i]);
  }
  return out + "]";
}

std::string GoSyntax(const FilesInfo& file) { return Fields(file).Sharp(); }

std::string GoSyntax(const std::vector<FilesInfo>& files) {
  std::string out = "[]model.FilesInfo{";
  for (size_t i = 0; i < files.size(); ++i) {
    // A comma and a space go between items; an empty list gives "[]model.FilesInfo{}".
    if (i > 0) out += ", ";
    out += GoSyntax(files[i]);
  }
  return out + "}";
}

}  // namespace tally::model
