// "/queryUserSettings", "/getFolders" and "/setFolders": the user's companies and their
// watch folders.
#include <algorithm>
#include <unordered_map>

#include "common/json/decode.h"
#include "common/log.h"
#include "service/api/local_api.h"
#include "service/envelope/predefined.h"
#include "service/envelope/request_id.h"

namespace tally::api {
void LocalApi::getCompanyListHandler(const httpd::HttpRequest& req, httpd::HttpResponse& res) {
  const std::string id = envelope::MakeRequestId("queryUserSettings", '@');
  res.headers.Set("Content-Type", kJsonType);
  std::optional<model::UserInfo> user = SignedInUser(req, res, id);
  if (!user) return;
  std::optional<std::vector<model::CompanyUserInfo>> companies = GetUploadSettings(*user, id, res);
  if (!companies) return;
  user->CompanyList = std::move(*companies);
  Answer(res, envelope::OK().WithData(model::ToLocalUser(*user)), id);
}

void LocalApi::getFoldersHandler(const httpd::HttpRequest& req, httpd::HttpResponse& res) {
  const std::string id = envelope::MakeRequestId("getFolders", '@');
  res.headers.Set("Content-Type", kJsonType);
  std::optional<model::UserInfo> user = SignedInUser(req, res, id);
  if (!user) return;
  Result<std::vector<model::CompanyInfo>> rows = deps_.store.GetUserCompanyFolders(user->UserId);
  if (!rows) {
    Answer(res, envelope::ErrInternalInfo(), id);
    return;
  }
  std::stable_sort(rows->begin(), rows->end(),
                   [](const model::CompanyInfo& a, const model::CompanyInfo& b) {
                     return a.CompanyId > b.CompanyId;
                   });
  std::vector<RespCompanyFolder> companies;
  for (const model::CompanyInfo& row : *rows) {
    if (companies.empty() || companies.back().CompanyId != row.CompanyId) {
      companies.push_back(RespCompanyFolder{.Name = row.Name,
                                            .UserId = row.UserId,
                                            .CompanyId = row.CompanyId,
                                            .CompanyName = row.CompanyName});
    }
    companies.back().WatcherFolders.push_back(row.WatcherFolder);
  }
  Answer(res, envelope::OK().WithData(std::move(companies)), id);
}

void LocalApi::setFoldersHandler(const httpd::HttpRequest& req, httpd::HttpResponse& res) {
  const std::string id = envelope::MakeRequestId("setFolders", '@');
  res.headers.Set("Content-Type", kJsonType);
  if (req.headers.Get("Content-Type").find("application/json") == std::string::npos) {
    TLOG("content-type error!");
    Answer(res, envelope::ErrRequest(), id);
    return;
  }
  std::optional<model::UserInfo> user = SignedInUser(req, res, id);
  if (!user) return;
  std::vector<RespCompanyFolder> items;
  Result<nlohmann::json> body = json::Parse(req.body);
  Status decoded = body ? json::DecodeValue(*body, items) : Status(body.error());
  if (!decoded) {
    TLOG("setFolders received error: {}", decoded.error().message);
    res.status = 400;
    return;
  }
  std::optional<std::vector<model::CompanyUserInfo>> allowed = GetUploadSettings(*user, id, res);
  if (!allowed) return;
  TLOG("allowed company list = {}", PlusText(*allowed));
  std::unordered_map<std::string, model::CompanyUserInfo> cIdMap;
  for (const model::CompanyUserInfo& company : *allowed) {
    cIdMap.insert_or_assign(CompanyKey(company.CompanyId, company.UserId), company);
  }
  TLOG("set folder list = {}", PlusText(items));

  std::vector<CompanyFolder> results;
  for (const RespCompanyFolder& item : items) {
    const std::string key = CompanyKey(item.CompanyId, item.UserId);
    auto found = cIdMap.find(key);
    const bool listed = found != cIdMap.end();
    TLOG("ok ={}, company:{}, userid = {}", listed, PlusText(item), user->UserId);
    if (item.UserId != user->UserId || !listed) {
      for (const std::string& folder : item.WatcherFolders) {
        results.push_back(CompanyFolder{.Name = item.Name,
                                        .Uid = item.UserId,
                                        .Cid = item.CompanyId,
                                        .CompanyName = listed ? found->second.CompanyName : "",
                                        .Folder = folder,
                                        .Success = false,
                                        .Result = "Forbidden"});
      }
      continue;
    }
    const model::CompanyUserInfo& company = found->second;
    // A second save of the same company waits here, so the watcher's registrations and the
    // stored rows always come from one save.
    KeyedMutex::Guard ordered = company_locks_.Lock(key);
    deps_.watcher.ClearUserFolders(item.UserId, item.CompanyId);
    (void)deps_.store.CleartUserFolders(item.UserId, item.CompanyId);
    TLOG("cIdMap ={}", PlusText(company));
    TLOG("set company folder: {}", PlusText(item));
    for (const std::string& folder : item.WatcherFolders) {
      CompanyFolder result{.Name = item.Name,
                           .Uid = item.UserId,
                           .Cid = item.CompanyId,
                           .CompanyName = company.CompanyName,
                           .SigStr = company.SigStr,
                           .Folder = folder};
      result.Success = setUserSingleFolder(result);
      result.Result = result.Success ? "OK" : "Failed";
      results.push_back(std::move(result));
    }
  }
  Answer(res, envelope::OK().WithData(std::move(results)), id);
}

bool LocalApi::setUserSingleFolder(const CompanyFolder& folder) {
  Status added = deps_.watcher.AddWatchFolder(folder.Folder, folder.Uid, folder.Cid,
                                              folder.CompanyName, folder.SigStr, deps_.new_file);
  if (!added) {
    TLOG("add watch folder failed! error {}", added.error().message);
    return false;
  }
  model::CompanyInfo row{.Name = folder.Name,
                         .UserId = folder.Uid,
                         .CompanyId = folder.Cid,
                         .CompanyName = folder.CompanyName,
                         .WatcherFolder = folder.Folder,
                         .SigStr = folder.SigStr,
                         .Status = 0};
  if (Result<int64_t> saved = deps_.store.SaveCompanyInfo(row); !saved) {
    TLOG("save new folder in database error: {}", saved.error().message);
    return false;
  }
  return true;
}

}  // namespace tally::api
