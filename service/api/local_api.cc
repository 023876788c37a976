/*
 * Holds the helpers the local endpoints share: writing envelope answers, judging the platform's
 * answer, starting a session, finding the signed-in user, fetching upload settings, and parsing
 * numbers and page windows. A helper that returns false or an empty optional has already written
 * the reply, except for the pool hand-off, so the caller just stops.
 */
#include "service/api/local_api.h"

#include <charconv>
#include <limits>

#include "common/log.h"
#include "common/never_wait.h"
#include "service/envelope/predefined.h"

namespace tally::api {

LocalApi::LocalApi(ApiDeps deps) : deps_(std::move(deps)) {}

void Answer(httpd::HttpResponse& res, const envelope::Response& envelope,
            const std::string& request_id) {
  // A client that went away is no concern of the handler.
  (void)envelope.WriteWithReqId(res.Sink(), request_id);
}

bool CheckRpaServerResult(httpd::HttpResponse& res, const std::string& request_id,
                          const remote::PlatformAnswer& platform) {
  const envelope::Response& answer = *platform.envelope;
  // An update demand is passed on unchanged only when it is forced. Otherwise the client gets the
  // generic internal error.
  if (platform.NeedsUpdate()) {
    Answer(res, platform.update_forced ? answer : envelope::ErrInternalInfo(), request_id);
    return false;
  }
  if (answer.IsOK()) return true;
  Answer(res, answer, request_id);
  return false;
}

std::optional<model::UserInfo> StartSession(httpd::HttpResponse& res, const std::string& request_id,
                                            Result<model::UserInfo> platform_user,
                                            const std::string& device, Sessions& sessions) {
  // An unreadable platform user and a token that could not be stored both give ErrInternalInfo.
  if (!platform_user) {
    TLOG("RetrieveResponseObject failed! error: {}", platform_user.error().message);
    Answer(res, envelope::ErrInternalInfo(), request_id);
    return std::nullopt;
  }
  model::UserInfo& user = *platform_user;
  if (!sessions.UpdateUserToken(request_id, user, device)) {
    Answer(res, envelope::ErrInternalInfo(), request_id);
    return std::nullopt;
  }
  return user;
}

std::optional<model::UserInfo> LocalApi::SignedInUser(const httpd::HttpRequest& req,
                                                      httpd::HttpResponse& res,
                                                      const std::string& request_id) {
  std::optional<model::UserInfo> user;
  if (InNeverWaitScope()) {
    // A route answering from memory: a verdict that needs the store or a bcrypt run sends the
    // request to the handler pool, where it is asked again.
    Sessions::TableVerdict verdict =
        deps_.sessions.CheckTokenFromTable(req.headers.Get("token"), request_id);
    // Here the table alone cannot decide. No reply is written, so the pool's second run writes the
    // only answer.
    if (!verdict.known) {
      res.move_to_pool = true;
      return std::nullopt;
    }
    user = std::move(verdict.user);
  } else {
    user = deps_.sessions.UserOfRequest(req, request_id);
  }
  if (!user) Answer(res, envelope::ErrUserCaptcha(), request_id);
  return user;
}

std::optional<std::vector<model::CompanyUserInfo>> LocalApi::GetUploadSettings(
    const model::UserInfo& user, const std::string& request_id, httpd::HttpResponse& res) {
  const remote::UploadSettingsAnswer answer =
      deps_.platform.UploadSettings({user.Token, deps_.device.GetDeviceUUID(), user.UserId});
  if (!answer.envelope) {  // no answer, a status other than 200, or no envelope
    Answer(res, envelope::ErrInternalInfo(), request_id);
    return std::nullopt;
  }
  // Comes after the envelope check, because CheckRpaServerResult dereferences the envelope.
  if (!CheckRpaServerResult(res, request_id, answer)) return std::nullopt;
  Result<remote::CompanyList> companies = answer.Data();
  if (!companies) {
    Answer(res, envelope::ErrInternalInfo(), request_id);
    return std::nullopt;
  }
  return std::move(companies->items);
}

std::optional<int64_t> ParseInt64(const std::string& text) {
  std::string_view digits = text;
  // from_chars rejects a leading plus, so a single one is dropped. "+-5", "+", "12a" and values
  // outside int64 all give nullopt.
  if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-') digits.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return value;
}

PageWindow MakePageWindow(int64_t page, int64_t page_size) {
  // A page size of 0 becomes 10 and one of 900 becomes 500. Page 3 with size 20 gives offset 40.
  int64_t size = page_size < 1 ? 10 : (page_size > 500 ? 500 : page_size);
  if (page < 1) page = 1;
  // A page beyond every possible row gives an empty page rather than an overflow.
  int64_t max_pages = std::numeric_limits<int64_t>::max() / size;
  // With size 500, max_pages is 18446744073709551, so any page past that gets offset INT64_MAX.
  int64_t offset = page - 1 >= max_pages ? std::numeric_limits<int64_t>::max() : (page - 1) * size;
  return PageWindow{offset, size};
}

}  // namespace tally::api
