// Windows has no numeric users: the connection's user is not looked up yet, so every caller is
// an unknown user, and only the administrator's scope (which changes nothing) can be entered.
#include "platform/local_user.h"

namespace tally::platform {
namespace {

Error NotHere(const std::string& what) {
  return MakeError(what + ": not available on Windows yet");
}

}  // namespace

Result<LocalUser> AccountOf(uint32_t uid) {
  if (uid == 0) return LocalUser{};
  return NotHere("the account of user " + std::to_string(uid));
}

Result<LocalUser> TcpPeerUser(std::string_view, uint16_t, std::string_view, uint16_t) {
  return NotHere("the user behind a connection");
}

Result<std::vector<FolderFacts>> ExamineFolderChain(const std::string& folder) {
  return NotHere("the owners of " + folder);
}

Result<LocalUser> OwnerOf(const std::string&) { return LocalUser{}; }

Status CheckCanWriteFolder(const std::string&) { return Ok(); }

FileUserScope::~FileUserScope() { Leave(); }

Status FileUserScope::Enter(const LocalUser& user) {
  if (user.IsAdministrator()) return Ok();
  return NotHere("working as user " + std::to_string(user.uid));
}

void FileUserScope::Leave() {}

}  // namespace tally::platform
