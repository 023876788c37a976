// "/queryUserSettings", "/getFolders" and "/setFolders": the user's companies and their
// watch folders.
#include <algorithm>
#include <charconv>
#include <map>
#include <unordered_map>

#include "common/json/decode.h"
#include "common/log.h"
#include "platform/local_user.h"
#include "service/api/local_api.h"
#include "service/envelope/predefined.h"
#include "service/envelope/request_id.h"
#include "service/watch/folder_policy.h"

namespace tally::api {
namespace {

// "IP:port" or "[IPv6]:port" as the server writes a connection's ends.
std::optional<std::pair<std::string, uint16_t>> SplitAddress(const std::string& text) {
  // The last colon splits off the port, so the colons inside an IPv6 address stay in the host:
  // "[::1]:8080" gives "::1" and 8080.
  const size_t colon = text.rfind(':');
  // No colon at all, or nothing before it, is no address.
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  uint16_t port = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data() + colon + 1, end, port);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return std::make_pair(host, port);
}

// The local account behind the request's connection: the owner of the client's socket.
Result<platform::LocalUser> CallerOf(const httpd::HttpRequest& req) {
  // Both ends are needed: the local and the peer address and port together name the connection
  // whose owner TcpPeerUser is asked for.
  auto local = SplitAddress(req.local_addr);
  auto peer = SplitAddress(req.remote_addr);
  if (!local || !peer) {
    return MakeError("the connection's addresses are unknown (" + req.local_addr + ", " +
                     req.remote_addr + ")");
  }
  return platform::TcpPeerUser(local->first, local->second, peer->first, peer->second);
}

// Ok when `caller` may have `folder` watched as theirs: root may have any folder the watcher
// allows; another user only their own folder on a way nobody else can change, as that user
// sees it (a folder they cannot reach is refused as such).
Status MayRegister(const platform::LocalUser& caller, const std::string& folder) {
  // An administrator may register any folder without the chain being examined.
  if (caller.IsAdministrator()) return Ok();
  Result<std::vector<platform::FolderFacts>> chain =
      [&]() -> Result<std::vector<platform::FolderFacts>> {
    platform::FileUserScope as_caller;
    if (Status entered = as_caller.Enter(caller); !entered) return entered.error();
    return platform::ExamineFolderChain(folder);
  }();
  if (!chain) return chain.error();
  // The chain's facts must show that the folder belongs to the caller's uid.
  return watch::CheckFolderBelongsTo(*chain, caller.uid);
}

}  // namespace
void LocalApi::HandleCompanyList(const httpd::HttpRequest& req, httpd::HttpResponse& res) {
  const std::string id = envelope::MakeRequestId("queryUserSettings", '@');
  res.headers.Set("Content-Type", kJsonType);
  std::optional<model::UserInfo> user = SignedInUser(req, res, id);
  if (!user) return;
  // The companies the user may upload for replace the user's company list before it is answered as
  // a local user record. When none come back, the handler returns at once.
  std::optional<std::vector<model::CompanyUserInfo>> companies = GetUploadSettings(*user, id, res);
  if (!companies) return;
  user->CompanyList = std::move(*companies);
  Answer(res, envelope::OK().WithData(model::ToLocalUser(*user)), id);
}

void LocalApi::HandleGetFolders(const httpd::HttpRequest& req, httpd::HttpResponse& res) {
  const std::string id = envelope::MakeRequestId("getFolders", '@');
  res.headers.Set("Content-Type", kJsonType);
  std::optional<model::UserInfo> user = SignedInUser(req, res, id);
  if (!user) return;
  // The store gives one row per watched folder, so a company with three folders comes back three
  // times.
  Result<std::vector<model::CompanyInfo>> rows = deps_.store.GetUserCompanyFolders(user->UserId);
  if (!rows) {
    Answer(res, envelope::ErrInternalInfo(), id);
    return;
  }
  // Sorting by company id, highest first, brings a company's rows together; the stable sort keeps
  // the store's folder order within each company.
  std::stable_sort(rows->begin(), rows->end(),
                   [](const model::CompanyInfo& a, const model::CompanyInfo& b) {
                     return a.CompanyId > b.CompanyId;
                   });
  std::vector<RespCompanyFolder> companies;
  for (const model::CompanyInfo& row : *rows) {
    // A new entry starts at each change of company id and takes its name and user from that first
    // row. For example, rows 501:/a, 7:/b, 501:/c give 501 with /a and /c, then 7 with /b.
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

void LocalApi::HandleSetFolders(const httpd::HttpRequest& req, httpd::HttpResponse& res) {
  const std::string id = envelope::MakeRequestId("setFolders", '@');
  res.headers.Set("Content-Type", kJsonType);
  // Any Content-Type containing "application/json" passes, with or without a charset.
  if (req.headers.Get("Content-Type").find("application/json") == std::string::npos) {
    TLOG("content-type error!");
    Answer(res, envelope::ErrRequest(), id);
    return;
  }
  std::optional<model::UserInfo> user = SignedInUser(req, res, id);
  if (!user) return;
  std::vector<RespCompanyFolder> items;
  Result<nlohmann::json> body = json::Parse(req.body);
  // A parse failure and a decode failure both end in a bare 400 with no envelope.
  Status decoded = body ? json::DecodeValue(*body, items) : Status(body.error());
  if (!decoded) {
    TLOG("setFolders received error: {}", decoded.error().message);
    res.status = 400;
    return;
  }
  std::optional<std::vector<model::CompanyUserInfo>> allowed = GetUploadSettings(*user, id, res);
  if (!allowed) return;
  TLOG("allowed company list = {}", PlusText(*allowed));
  std::unordered_map<std::string, model::CompanyUserInfo> listed_companies;
  for (const model::CompanyUserInfo& company : *allowed) {
    // The map is keyed by company and platform user, and a duplicate key keeps the company listed
    // last.
    listed_companies.insert_or_assign(CompanyKey(company.CompanyId, company.UserId), company);
  }
  TLOG("set folder list = {}", PlusText(items));

  std::vector<CompanyFolder> results;
  // After the first lookup it keeps the answer, failure included, so a failed lookup is not
  // retried for later folders.
  std::optional<Result<platform::LocalUser>> caller;  // the connection's user, once asked
  for (const RespCompanyFolder& item : items) {
    const std::string key = CompanyKey(item.CompanyId, item.UserId);
    auto found = listed_companies.find(key);
    const bool listed = found != listed_companies.end();
    TLOG("ok ={}, company:{}, userid = {}", listed, PlusText(item), user->UserId);
    // An item for another platform user, or for a company missing from the allowed list, gets one
    // Forbidden result per folder and changes nothing. The company name is filled only when
    // listed, and no signature goes out.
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
    // The company's folders saved before keep the account they were registered by; only a
    // folder new to the company is judged for the caller.
    std::map<std::string, platform::LocalUser> kept;
    // If the stored rows cannot be read, kept stays empty and every folder is judged for the
    // caller; rows with a negative OwnerUid keep no account.
    if (Result<std::vector<model::CompanyInfo>> rows = deps_.store.GetAllUserCompanyFolders()) {
      for (const model::CompanyInfo& row : *rows) {
        if (row.UserId == item.UserId && row.CompanyId == item.CompanyId && row.OwnerUid >= 0) {
          kept[row.WatcherFolder] = platform::LocalUser{static_cast<uint32_t>(row.OwnerUid),
                                                        static_cast<uint32_t>(row.OwnerGid)};
        }
      }
    }
    // The company's folders are cleared in the watcher and the store before the new list is saved,
    // so a folder left out of the list stops being watched. A later item for the same company in
    // the same body replaces what an earlier one saved. The store's result is ignored.
    deps_.watcher.ClearUserFolders(item.UserId, item.CompanyId);
    (void)deps_.store.CleartUserFolders(item.UserId, item.CompanyId);
    TLOG("cIdMap ={}", PlusText(company));
    TLOG("set company folder: {}", PlusText(item));
    for (const std::string& folder : item.WatcherFolders) {
      CompanyFolder result{.Name = item.Name,
                           .Uid = item.UserId,
                           .Cid = item.CompanyId,
                           .CompanyName = company.CompanyName,
                           .Signature = company.Signature,
                           .Folder = folder};
      std::optional<platform::LocalUser> folder_user;
      if (auto before = kept.find(folder); before != kept.end()) {
        folder_user = before->second;
      } else {
        // Asked once per request, and only when a new folder needs it.
        if (!caller) caller = CallerOf(req);
        if (!*caller) {
          TLOG(
              "refused to watch {:?}: the local user behind the connection from {} cannot be "
              "found: {}",
              folder, req.remote_addr, caller->error().message);
        } else if (Status allowed = MayRegister(**caller, folder); !allowed) {
          TLOG("refused to watch {:?} for uid {}: {}", folder, (*caller)->uid,
               allowed.error().message);
        } else {
          folder_user = **caller;
        }
      }
      // A folder fails when no account could be settled for it or when SaveFolder fails. The
      // answer is still OK and carries each folder's own result.
      result.Success = folder_user && SaveFolder(result, *folder_user);
      result.Result = result.Success ? "OK" : "Failed";
      results.push_back(std::move(result));
    }
  }
  Answer(res, envelope::OK().WithData(std::move(results)), id);
}

bool LocalApi::SaveFolder(const CompanyFolder& folder, const platform::LocalUser& folder_user) {
  // The watcher registers first, with what deps_.new_file returns for the folder's account, and
  // the row is stored only after that succeeds.
  Status added =
      deps_.watcher.AddWatchFolder(folder.Folder, folder.Uid, folder.Cid, folder.CompanyName,
                                   folder.Signature, deps_.new_file(folder_user));
  if (!added) {
    TLOG("add watch folder failed! error {}", added.error().message);
    return false;
  }
  // The row records the account's uid and gid, which a later save of the same company reads back
  // into kept.
  model::CompanyInfo row{.Name = folder.Name,
                         .UserId = folder.Uid,
                         .CompanyId = folder.Cid,
                         .CompanyName = folder.CompanyName,
                         .WatcherFolder = folder.Folder,
                         .Signature = folder.Signature,
                         .Status = 0,
                         .OwnerUid = folder_user.uid,
                         .OwnerGid = folder_user.gid};
  if (Result<int64_t> saved = deps_.store.SaveCompanyInfo(row); !saved) {
    TLOG("save new folder in database error: {}", saved.error().message);
    return false;
  }
  return true;
}

}  // namespace tally::api
