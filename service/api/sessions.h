// Session tokens of the local API: who a request's "token" header belongs to, a new token at
// every log-in, and the revocation of every session when the platform demands a newer client.
//
// `cached_users_` caches, per token, the user record last found in the store for it; a cached
// token is never looked up in the store again, but the device-bound check runs on every
// request. A token the store does not hold is remembered as refused (a bounded set): tokens are
// made afresh at each log-in, so no such token can be stored later, and a client that keeps
// sending a dead one is refused without a store look-up. A new token stored for a user (a log-in, a launch) drops that user's earlier tokens
// from the map at once, so a superseded session ends then; DeleteUserToken empties the map.
//
// Thread-safe: the map has its own lock, held for single look-ups, insertions and the
// clearing, never across a store call or a bcrypt run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/mutex.h"
#include "common/result.h"
#include "service/http/message.h"
#include "service/identity/device.h"
#include "service/identity/token.h"
#include "service/model/release_notice.h"
#include "service/model/user_records.h"
#include "service/store/store.h"

namespace tally::api {

class Sessions {
 public:
  // All three must outlive this object.
  Sessions(store::Store& store, identity::DeviceIdentity& device, identity::TokenService& tokens);

  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  // The user whose session token the request's "token" header carries (header names are
  // case-insensitive), or nothing: no token ("token string lost"), a token the store does not
  // hold ("invalid token string"), or one made for another user or device ("invalid token").
  // Each refusal is logged with `request_id`.
  std::optional<model::UserInfo> UserOfRequest(const httpd::HttpRequest& req,
                                               const std::string& request_id);
  std::optional<model::UserInfo> CheckToken(const std::string& token,
                                            const std::string& request_id);

  // CheckToken's verdict, with its log line, when memory alone gives it, for a handler that must
  // not wait (a route answering from memory): no token, a token remembered as refused, or a
  // cached token whose device-bound check needs no bcrypt run (TokenService::KnownVerdict) while
  // the device identifier's files are unchanged (DeviceIdentity::UnchangedDeviceUUID). `known`
  // is false, and nothing is logged, when the verdict needs the store, a bcrypt run or the
  // hardware files: then CheckToken must give it.
  struct TableVerdict {
    bool known = false;
    std::optional<model::UserInfo> user;  // the admitted user when known
  };
  TableVerdict CheckTokenFromTable(const std::string& token, const std::string& request_id);

  // Makes a new token for `user` on `device`, puts it into user.Token and stores the user:
  // the active row with its platform id is updated, or, when that fails, the user is
  // inserted; the user's earlier tokens stop working at once. An error when no token could be
  // made or the user could be neither updated nor inserted: then no session exists and the
  // caller must not hand the token out.
  Status UpdateUserToken(const std::string& request_id, model::UserInfo& user,
                         const std::string& device);

  // Ends every session: clears the stored token of every active user, then empties the map.
  void DeleteUserToken();

  // The platform demands a newer client (the platform client's force-update hook): logs "app
  // must be updated at once!" and ends every session. The notice's content is not used.
  void ForceUpdate(const model::AppReleaseNotify& notice);

  // Tokens now cached (tests and diagnostics).
  size_t CachedTokens() const;

 private:
  store::Store& store_;
  identity::DeviceIdentity& device_;
  identity::TokenService& tokens_;

  // Drops every cached token of the user (a new one was just stored).
  void ForgetTokensOf(int64_t user_id);

  mutable Mutex mu_;
  std::unordered_map<std::string, model::UserInfo> cached_users_ GUARDED_BY(mu_);
  // Counts the clearings, so that a store look-up that began before a clearing does not put
  // a revoked token back into the map after it.
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  // Tokens the store does not hold; emptied when it reaches kMaxRefused.
  static constexpr size_t kMaxRefused = 4096;
  std::unordered_set<std::string> refused_ GUARDED_BY(mu_);
};

}  // namespace tally::api
