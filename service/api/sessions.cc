#include "service/api/sessions.h"

#include "common/log.h"
#include "service/model/wire_names.h"

#ifdef TALLY_BENCH_FIXED_TOKEN_CHECK
#include <atomic>
#endif

namespace tally::api {

Sessions::Sessions(store::Store& store, identity::DeviceIdentity& device,
                   identity::TokenService& tokens)
    : store_(store), device_(device), tokens_(tokens) {}

std::optional<model::UserInfo> Sessions::UserOfRequest(const httpd::HttpRequest& req,
                                                       const std::string& request_id) {
  return CheckToken(req.headers.Get(wire::kToken), request_id);
}

#ifdef TALLY_BENCH_FIXED_TOKEN_CHECK
namespace {
// Benchmark build only (tallyd_fixed_check): the first user a check admitted, given to every
// later request that carries a token without checking it, so that a benchmark can set the
// same requests with and without the check's cost side by side. Never in a product build.
std::atomic<const model::UserInfo*> fixed_verdict{nullptr};
}  // namespace
#endif

std::optional<model::UserInfo> Sessions::CheckToken(const std::string& token,
                                                    const std::string& request_id) {
  if (token.empty()) {
    TLOG("{} token string lost", request_id);
    return std::nullopt;
  }
#ifdef TALLY_BENCH_FIXED_TOKEN_CHECK
  if (const model::UserInfo* fixed = fixed_verdict.load(std::memory_order_acquire)) return *fixed;
#endif
  std::optional<model::UserInfo> user;
  uint64_t generation = 0;
  bool refused = false;
  {
    MutexLock lock(&mu_);
    if (auto it = cached_users_.find(token); it != cached_users_.end()) user = it->second;
    refused = !user && refused_.count(token) != 0;
    generation = generation_;
  }
  if (refused) {
    TLOG("{}, invalid token string", request_id);
    return std::nullopt;
  }
  if (!user) {
    Result<model::UserInfo> stored = store_.GetLocalUserInfoByToken(token);
    if (!stored) {
      // Refused either way; the log tells a token nobody holds from a store that failed.
      if (stored.error().kind == ErrorKind::kNotFound) {
        TLOG("{}, invalid token string", request_id);
        MutexLock lock(&mu_);
        if (refused_.size() >= kMaxRefused) refused_.clear();
        refused_.insert(token);
      } else {
        TLOG("{}, the token could not be checked: the store failed: {}", request_id,
             stored.error().message);
      }
      return std::nullopt;
    }
    user = std::move(stored).value();
    MutexLock lock(&mu_);
    if (generation == generation_) cached_users_.emplace(token, *user);
  }
  if (!tokens_.CompareTokenString(user->UserId, token, device_.GetDeviceUUID())) {
    TLOG("{}, invalid token", request_id);
    return std::nullopt;
  }
#ifdef TALLY_BENCH_FIXED_TOKEN_CHECK
  const model::UserInfo* none = nullptr;
  auto* verdict = new model::UserInfo(*user);  // lives as long as the process
  if (!fixed_verdict.compare_exchange_strong(none, verdict)) delete verdict;
#endif
  return user;
}

Sessions::TableVerdict Sessions::CheckTokenFromTable(const std::string& token,
                                                     const std::string& request_id) {
  if (token.empty()) {
    TLOG("{} token string lost", request_id);
    return {true, std::nullopt};
  }
#ifdef TALLY_BENCH_FIXED_TOKEN_CHECK
  if (const model::UserInfo* fixed = fixed_verdict.load(std::memory_order_acquire)) {
    return {true, *fixed};
  }
#endif
  std::optional<model::UserInfo> user;
  {
    MutexLock lock(&mu_);
    if (auto it = cached_users_.find(token); it != cached_users_.end()) {
      user = it->second;
    } else if (refused_.count(token) != 0) {
      TLOG("{}, invalid token string", request_id);
      return {true, std::nullopt};
    }
  }
  if (!user) return {};  // the store's to tell
  std::optional<std::string> device = device_.UnchangedDeviceUUID();
  if (!device) return {};
  std::optional<bool> verdict = tokens_.KnownVerdict(user->UserId, token, *device);
  if (!verdict) return {};
  if (!*verdict) {
    TLOG("{}, invalid token", request_id);
    return {true, std::nullopt};
  }
  return {true, std::move(user)};
}

Status Sessions::UpdateUserToken(const std::string& request_id, model::UserInfo& user,
                                 const std::string& device) {
  std::string token = tokens_.CreateTokenString(user.UserId, device);
  if (token.empty()) {
    TLOG("{}, no session token could be made for user {}", request_id, user.UserId);
    return MakeError("no session token");
  }
  user.Token = std::move(token);
  if (!store_.UpdateUserInfo(user)) {
    Result<int64_t> inserted = store_.SaveUserInfo(user);
    if (!inserted) {
      TLOG("{}, user {} can be neither updated nor inserted: {}", request_id, user.UserId,
           inserted.error().message);
      user.Token.clear();
      return inserted.error();
    }
  }
  ForgetTokensOf(user.UserId);
  return Ok();
}

void Sessions::ForgetTokensOf(int64_t user_id) {
  // The store holds only the new token now, so a look-up that misses the map cannot find an
  // earlier one; the generation keeps one that began before from putting it back.
  MutexLock lock(&mu_);
  std::erase_if(cached_users_,
                [user_id](const auto& entry) { return entry.second.UserId == user_id; });
  ++generation_;
}

void Sessions::DeleteUserToken() {
  // The store first: a look-up that misses the map after the clearing below cannot find the
  // token in the store any more.
  (void)store_.ClearAllLocalUserToken();
  MutexLock lock(&mu_);
  cached_users_.clear();
  ++generation_;
}

void Sessions::ForceUpdate(const model::AppReleaseNotify& /*notice*/) {
  TLOG("app must be updated at once!");
  DeleteUserToken();
}

size_t Sessions::CachedTokens() const {
  MutexLock lock(&mu_);
  return cached_users_.size();
}

}  // namespace tally::api
