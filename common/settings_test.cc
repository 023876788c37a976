/*
 * Tests of the settings parser. ParseSettings is given a text, the origin "f.conf" or a full path,
 * and a base folder, and each test checks either the fields it yields against the Settings
 * defaults or the start of its error message, which names the origin, the line number and the key.
 * LoadSettings is run on a temporary folder twice: first with no file in it, then with a file
 * whose second line is bad.
 */
#include "common/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tally {
namespace {

// One text mixes a comment line, leading and trailing blanks, a CRLF line end, a line without
// spaces around '=', a blank line and an unknown key; the parse must still succeed, and every key
// missing from the text keeps its default.
TEST(Settings, ReadsValuesCommentsAndUnknownKeys) {
  Result<Settings> s = ParseSettings(
      "# installation\n"
      "  platform_host = sim.local  \r\n"
      "api_port=30001\n"
      "\n"
      "token_secret = abc#defghijklmnopqrstu\n"  // '#' inside a value is not a comment
      "no_such_key = 1\n"
      "registry_root = reg\n"
      "extract_max_entry_bytes = 8589934592\n"  // 8 GiB: wider than 32 bits
      "max_connections_per_listener = 64\n"
      "tls_handshake_deadline_seconds = 3\n"
      "launcher_max_connections = 8\n"
      "http_write_deadline_seconds = 5\n"
      "upload_attempts = 1\n"
      "upload_retry_first_delay_ms = 0\n"
      "watch_poll_interval_seconds = 2\n",
      "/etc/tallyd/tallyd.conf", "/opt/tally");
  // The message is streamed only when the assertion fails, so a refused text shows the parser's
  // reason.
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(s->platform_host, "sim.local");
  EXPECT_EQ(s->api_port, 30001);
  EXPECT_EQ(s->launcher_port, 52033);  // default kept
  // The '#' stays part of the value, and the value keeps its 22 characters, the width token_secret
  // must have.
  EXPECT_EQ(s->token_secret, "abc#defghijklmnopqrstu");
  // 8589934592 is 8 << 30, so the 64-bit field must hold a number beyond 32 bits.
  EXPECT_EQ(s->extract_max_entry_bytes, int64_t{8} << 30);
  EXPECT_EQ(s->extract_max_total_bytes, int64_t{2} << 30);  // default kept
  EXPECT_EQ(s->max_connections_per_listener, 64);
  EXPECT_EQ(s->tls_handshake_deadline_seconds, 3);
  EXPECT_EQ(s->launcher_max_connections, 8);
  EXPECT_EQ(s->http_write_deadline_seconds, 5);
  EXPECT_EQ(s->upload_attempts, 1);  // never retries
  EXPECT_EQ(s->upload_retry_first_delay_ms, 0);
  EXPECT_EQ(s->upload_retry_max_delay_ms, 30000);  // default kept
  EXPECT_EQ(s->watch_poll_interval_seconds, 2);
  // The check against a default-constructed Settings shows that the parsed 2 replaced the default
  // of 10.
  EXPECT_EQ(Settings{}.watch_poll_interval_seconds, 10);
  // "reg" is relative, so Resolve joins it to the base "/opt/tally"; the absolute "/abs" on the
  // next line comes back unchanged.
  EXPECT_EQ(s->Resolve(s->registry_root), std::filesystem::path("/opt/tally/reg"));
  EXPECT_EQ(s->Resolve("/abs"), std::filesystem::path("/abs"));
}

TEST(Settings, MalformedLinesNameFileLineAndKey) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The cases cover a line without '=', an empty key, a port out of range, trailing letters, an
  // empty value, a secret or format of the wrong width, zero or negative limits, a host name or a
  // port in listen_address, an origin with a path, an empty list element, a wildcard and a
  // decimal.
  const Case cases[] = {
      {"api_port = 1\njust words\n", "f.conf:2: malformed line (key \"just words\")"},
      {"= value\n", "f.conf:1: malformed line (key \"\")"},
      {"\n\napi_port = 70000\n", "f.conf:3: malformed value for key \"api_port\""},
      {"platform_port = 12ab\n", "f.conf:1: malformed value for key \"platform_port\""},
      {"platform_host =\n", "f.conf:1: malformed value for key \"platform_host\""},
      {"token_secret = short\n", "f.conf:1: malformed value for key \"token_secret\""},
      {"device_separator = 12345678\n", "f.conf:1: malformed value for key \"device_separator\""},
      {"db_key_format_1 = abcdefghijk\n", "f.conf:1: malformed value for key \"db_key_format_1\""},
      {"platform_timeout_seconds = 0\n",
       "f.conf:1: malformed value for key \"platform_timeout_seconds\""},
      {"listen_address = localhost\n", "f.conf:1: malformed value for key \"listen_address\""},
      {"listen_address = 127.0.0.1:80\n", "f.conf:1: malformed value for key \"listen_address\""},
      {"extract_max_entries = 0\n", "f.conf:1: malformed value for key \"extract_max_entries\""},
      {"extract_max_total_bytes = 2G\n",
       "f.conf:1: malformed value for key \"extract_max_total_bytes\""},
      {"max_connections_per_listener = 0\n",
       "f.conf:1: malformed value for key \"max_connections_per_listener\""},
      {"tls_handshake_deadline_seconds = -1\n",
       "f.conf:1: malformed value for key \"tls_handshake_deadline_seconds\""},
      {"launcher_allowed_origins = https://a.example/page\n",
       "f.conf:1: malformed value for key \"launcher_allowed_origins\""},
      {"launcher_allowed_origins = https://a.example,,https://b.example\n",
       "f.conf:1: malformed value for key \"launcher_allowed_origins\""},
      {"launcher_allowed_origins = *\n",
       "f.conf:1: malformed value for key \"launcher_allowed_origins\""},
      {"launcher_max_connections = 0\n",
       "f.conf:1: malformed value for key \"launcher_max_connections\""},
      {"http_write_deadline_seconds = 0\n",
       "f.conf:1: malformed value for key \"http_write_deadline_seconds\""},
      {"upload_attempts = 0\n", "f.conf:1: malformed value for key \"upload_attempts\""},
      {"upload_retry_max_delay_ms = 1.5\n",
       "f.conf:1: malformed value for key \"upload_retry_max_delay_ms\""},
      {"watch_poll_interval_seconds = 0\n",
       "f.conf:1: malformed value for key \"watch_poll_interval_seconds\""},
  };
  for (const Case& c : cases) {
    Result<Settings> s = ParseSettings(c.text, "f.conf", "/b");
    ASSERT_FALSE(s.has_value()) << c.text;
    // rfind(c.error, 0) == 0 checks only the prefix, so the message may go on after the expected
    // text.
    EXPECT_EQ(s.error().message.rfind(c.error, 0), 0u) << s.error().message;
  }
}

// The default is loopback. Wildcards of both families, IPv6 loopback and a LAN address are each
// kept exactly as written.
TEST(Settings, ListenAddressIsLoopbackUnlessWidened) {
  Result<Settings> defaults = ParseSettings("", "f.conf", "/b");
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->listen_address, "127.0.0.1");
  for (const char* address : {"0.0.0.0", "::", "::1", "192.168.1.20"}) {
    // The text has no final newline, so a last line without one must still be read.
    Result<Settings> s = ParseSettings(std::string("listen_address = ") + address, "f.conf", "/b");
    ASSERT_TRUE(s.has_value()) << address;
    EXPECT_EQ(s->listen_address, address);
  }
}

// Unset, the list follows maker_domain in lower case, wherever its line stands. A list that is
// given is canonicalised (lower-case host, https port 443 dropped, blanks trimmed) and wins over
// maker_domain. An empty value gives an empty list, not the default.
TEST(Settings, LauncherOriginsDefaultToThePlatformsPages) {
  struct Case {
    const char* text;
    std::vector<std::string> origins;
  };
  const Case cases[] = {
      {"", {"https://www.velmora-invoice.cn", "https://console.velmora-invoice.cn"}},
      // The default follows the maker's domain wherever its line stands.
      {"maker_domain = Maker.Example\n", {"https://www.maker.example", "https://console.maker.example"}},
      {"launcher_allowed_origins = https://Pages.Example:443, http://127.0.0.1:8080 \n"
       "maker_domain = maker.example\n",
       {"https://pages.example", "http://127.0.0.1:8080"}},
      {"launcher_allowed_origins =\n", {}},  // no page may launch
  };
  for (const Case& c : cases) {
    Result<Settings> s = ParseSettings(c.text, "f.conf", "/b");
    ASSERT_TRUE(s.has_value()) << c.text << s.error().message;
    EXPECT_EQ(s->AllowedLauncherOrigins(), c.origins) << c.text;
  }
}

TEST(Settings, LoadsFromTheBaseDirectory) {
  auto dir = std::filesystem::path(::testing::TempDir()) / "settings_load";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);

  // The folder has no tallyd.conf yet, so the defaults come back with base_dir set to the folder.
  Result<Settings> defaults = LoadSettings(dir);
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->api_port, 25379);
  EXPECT_EQ(defaults->base_dir, dir);

  // The temporary ofstream is flushed and closed at the end of this statement, before LoadSettings
  // reads the file.
  std::ofstream(dir / "tallyd.conf") << "api_port = 4000\nlauncher_port = x\n";
  Result<Settings> bad = LoadSettings(dir);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message.find((dir / "tallyd.conf").string() + ":2:"), std::string::npos)
      << bad.error().message;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tally
