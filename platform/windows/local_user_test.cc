/*
 * Checks TcpPeerUser against a real loopback connection that this test process holds on both ends.
 * The test opens a listener, connects a client and accepts, then asks who holds the client end. It
 * expects the administrator exactly when this process is in the Administrators group. Bad or
 * mismatched address pairs and a connection no socket has must fail, and the positive checks are
 * skipped under Wine.
 */
#include "platform/local_user.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <string>

namespace tally::platform {
namespace {

// Whether this process runs as an administrator: what TcpPeerUser must say of a connection
// this process holds.
bool RunsAsAdministrator() {
  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof admins;
  BOOL member = FALSE;
  // A null token makes CheckTokenMembership check the caller's own token, which here is this
  // test's account.
  return ::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size) &&
         ::CheckTokenMembership(nullptr, admins, &member) && member;
}

// Wine (8.0) fills no owning process into its TCP tables.
bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports wine_get_version, and Windows' ntdll does not.
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

uint16_t PortOf(SOCKET s) {
  sockaddr_in a{};
  int len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  return ::ntohs(a.sin_port);
}

TEST(LocalUserTest, TheUserBehindALoopbackConnectionIsTheProcessHoldingItsClientEnd) {
  WSADATA wsa;
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  // sin_port is still zero, so the system picks a free port, which PortOf reads back.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  const uint16_t server_port = PortOf(listener);
  SOCKET client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  at.sin_port = ::htons(server_port);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  SOCKET accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_NE(accepted, INVALID_SOCKET);
  const uint16_t client_port = PortOf(client);

  // Addresses that do not parse, or of two families, name nobody.
  EXPECT_FALSE(TcpPeerUser("localhost", server_port, "127.0.0.1", client_port).has_value());
  EXPECT_FALSE(TcpPeerUser("::1", server_port, "127.0.0.1", client_port).has_value());
  // A pair that no socket has is held by no process.
  Result<LocalUser> nobody = TcpPeerUser("127.0.0.1", client_port, "127.0.0.1", server_port + 1);
  ASSERT_FALSE(nobody.has_value());
  EXPECT_NE(nobody.error().message.find("no process of this machine holds"), std::string::npos)
      << nobody.error().message;

  if (UnderWine()) {
    ::closesocket(accepted);
    ::closesocket(client);
    ::closesocket(listener);
    ::WSACleanup();
    GTEST_SKIP() << "Wine's TCP table names no process holding a connection";
  }
  // The IPv4-mapped form reduces to the same four bytes, so it must find the same IPv4 row.
  for (const char* server_ip : {"127.0.0.1", "::ffff:127.0.0.1"}) {
    SCOPED_TRACE(server_ip);
    Result<LocalUser> user = TcpPeerUser(server_ip, server_port, "127.0.0.1", client_port);
    ASSERT_TRUE(user.has_value()) << user.error().message;
    EXPECT_EQ(user->IsAdministrator(), RunsAsAdministrator());
  }

  ::closesocket(accepted);
  ::closesocket(client);
  ::closesocket(listener);
  ::WSACleanup();
}

}  // namespace
}  // namespace tally::platform
