#include "service/model/file_records.h"

#include "service/model/go_syntax.h"

namespace tally::model {
namespace {

GoStruct Fields(const FilesInfo& f) {
  GoStruct s("model.FilesInfo");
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
  w.Key("id").Int(Id);
  w.Key("create_time").Time(CreateTime);
  w.Key("zip_file_id").Int(ZipFileId);
  w.Key("file_name").String(FileName);
  w.Key("size").Int(Size);
  w.Key("file_time").Time(FileTime);
  w.Key("ext_type").String(ExtType);
  w.Key("user_id").Int(UserId);
  w.Key("company_id").Int(CompanyId);
  w.Key("url").String(Url);
  w.Key("upload_time").Time(UploadedTime);
  w.Key("description").String(Description);
  w.Key("status").Int(Status);
  w.Key("file_number").Int(FileNumber);
  w.Key("company_name").String(CompanyName);
  w.Key("jobs_done").Int(JobsDone);
  w.Key("jobs_failed").Int(JobsFailed);
  w.Key("jobs_ignored").Int(JobsIgnored);
  w.EndObject();
}

void FilesInfoList::ToJson(json::Writer& w) const {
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
    if (i > 0) out += ' ';
    out += PlusText(files[i]);
  }
  return out + "]";
}

std::string GoSyntax(const FilesInfo& file) { return Fields(file).Sharp(); }

std::string GoSyntax(const std::vector<FilesInfo>& files) {
  std::string out = "[]model.FilesInfo{";
  for (size_t i = 0; i < files.size(); ++i) {
    if (i > 0) out += ", ";
    out += GoSyntax(files[i]);
  }
  return out + "}";
}

}  // namespace tally::model
