// Windows has no numeric users. The connection's user is found from the system's TCP table
// (the process holding the client end) and that process's token: a member of the
// Administrators group, or the system account, is the administrator (uid 0); any other user is
// known by the last part of its SID, and since folder chains cannot be examined yet, only the
// administrator can register folders. A FileUserScope can only be entered for the
// administrator (it then changes nothing).
#include "platform/local_user.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// After the socket headers.
#include <iphlpapi.h>

#include <cstring>
#include <optional>
#include <vector>

#include "win_text.h"

namespace tally::platform {
namespace {

Error NotHere(const std::string& what) {
  return MakeError(what + ": not available on Windows yet");
}

// A numeric address as the TCP tables hold it: 4 bytes for IPv4 (also for an IPv4-mapped IPv6
// address), else 16.
std::optional<std::vector<uint8_t>> AddressBytes(std::string_view text) {
  const std::string s(text);
  uint8_t bytes[16];
  if (::inet_pton(AF_INET, s.c_str(), bytes) == 1) return std::vector<uint8_t>(bytes, bytes + 4);
  if (::inet_pton(AF_INET6, s.c_str(), bytes) != 1) return std::nullopt;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes, kMapped, sizeof kMapped) == 0) {
    return std::vector<uint8_t>(bytes + 12, bytes + 16);
  }
  return std::vector<uint8_t>(bytes, bytes + 16);
}

// The table's port field: the port in network order in its low 16 bits.
uint16_t TablePort(DWORD field) { return ::ntohs(static_cast<u_short>(field & 0xffff)); }

// The process holding the socket `client` -> `server`; 0 when the system names none.
Result<DWORD> OwningProcess(const std::vector<uint8_t>& client, uint16_t client_port,
                            const std::vector<uint8_t>& server, uint16_t server_port) {
  const ULONG family = client.size() == 4 ? AF_INET : AF_INET6;
  std::vector<uint8_t> buffer;
  DWORD size = 0;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  for (int attempt = 0; attempt < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    buffer.resize(size);
    rc = ::GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, family,
                               TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
  }
  if (rc != NO_ERROR) return win::WinError("read the TCP table", rc);
  if (family == AF_INET) {
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = table->table[i];
      if (std::memcmp(&row.dwLocalAddr, client.data(), 4) == 0 &&
          TablePort(row.dwLocalPort) == client_port &&
          std::memcmp(&row.dwRemoteAddr, server.data(), 4) == 0 &&
          TablePort(row.dwRemotePort) == server_port) {
        return row.dwOwningPid;
      }
    }
  } else {
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
      if (std::memcmp(row.ucLocalAddr, client.data(), 16) == 0 &&
          TablePort(row.dwLocalPort) == client_port &&
          std::memcmp(row.ucRemoteAddr, server.data(), 16) == 0 &&
          TablePort(row.dwRemotePort) == server_port) {
        return row.dwOwningPid;
      }
    }
  }
  return DWORD{0};
}

// The account of the process `pid`: the administrator, or the user by its SID's last part.
Result<LocalUser> ProcessUser(DWORD pid) {
  const std::string which = "process " + std::to_string(pid);
  win::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return win::WinError("open " + which);
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process.get(), TOKEN_QUERY | TOKEN_DUPLICATE, &raw)) {
    return win::WinError("open the token of " + which);
  }
  win::Handle token(raw);
  std::vector<uint8_t> user(256);
  DWORD size = 0;
  if (!::GetTokenInformation(token.get(), TokenUser, user.data(),
                             static_cast<DWORD>(user.size()), &size)) {
    return win::WinError("read the user of " + which);
  }
  PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  if (::IsWellKnownSid(sid, WinLocalSystemSid)) return LocalUser{};
  // Membership is asked of an impersonation token.
  HANDLE dup = nullptr;
  if (!::DuplicateToken(token.get(), SecurityIdentification, &dup)) {
    return win::WinError("copy the token of " + which);
  }
  win::Handle identification(dup);
  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD admins_size = sizeof admins;
  BOOL member = FALSE;
  if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &admins_size) ||
      !::CheckTokenMembership(identification.get(), admins, &member)) {
    return win::WinError("check the groups of " + which);
  }
  if (member) return LocalUser{};
  const UCHAR count = *::GetSidSubAuthorityCount(sid);
  const uint32_t rid = count == 0 ? 0 : *::GetSidSubAuthority(sid, count - 1);
  const uint32_t id = rid == 0 ? 0xffffffffu : rid;  // never taken for the administrator
  return LocalUser{id, id};
}

}  // namespace

Result<LocalUser> AccountOf(uint32_t uid) {
  if (uid == 0) return LocalUser{};
  return NotHere("the account of user " + std::to_string(uid));
}

Result<LocalUser> TcpPeerUser(std::string_view local_ip, uint16_t local_port,
                              std::string_view peer_ip, uint16_t peer_port) {
  const std::optional<std::vector<uint8_t>> server = AddressBytes(local_ip);
  const std::optional<std::vector<uint8_t>> client = AddressBytes(peer_ip);
  if (!server || !client || server->size() != client->size()) {
    return MakeError("the user behind " + std::string(peer_ip) + ": not a numeric address pair");
  }
  Result<DWORD> pid = OwningProcess(*client, peer_port, *server, local_port);
  if (!pid) return pid.error();
  if (*pid == 0) {
    return MakeError("no process of this machine holds the connection from " +
                     std::string(peer_ip) + ":" + std::to_string(peer_port));
  }
  return ProcessUser(*pid);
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
