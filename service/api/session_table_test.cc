// The session table's verdicts for the routes that answer from memory, on real sessions: a real
// SQLCipher store, bcrypt tokens and the device identifier read from real files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

#include "common/log.h"
#include "common/never_wait.h"
#include "common/read_file.h"
#include "platform/hardware_info.h"
#include "service/api/sessions.h"
#include "service/http/router.h"
#include "service/store/store.h"

namespace tally::api {
namespace {

namespace fs = std::filesystem;

class SessionTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("session-table-test-" + std::to_string(getpid()) + "-" +
                                        std::to_string(std::random_device()()));
    fs::create_directories(dir_);
    ASSERT_TRUE(Log::Get().OpenFile((dir_ / "rpa.log").string()).has_value());
    WriteSettled("board", "BOARD-1", 60);
    WriteSettled("cpuinfo", "physical id\t: 0\n", 60);
    settings_.machine_id_file = (dir_ / "machine-id").string();
    hardware_ = platform::NewHardwareInfo((dir_ / "board").string(), (dir_ / "cpuinfo").string());
    device_.emplace(*hardware_, settings_);
    tokens_.emplace(settings_);
    store_.emplace(store::KeyFormats{"tl@%s|%s!kq", "%s*zq*%s~"},
                   [] { return std::string("0123456789ABCDEF0123456789ABCDEF"); });
    ASSERT_TRUE(store_->CreateLocalUserDB((dir_ / "rspa.dat").string()).has_value());
    sessions_.emplace(*store_, *device_, *tokens_);
  }

  void TearDown() override {
    sessions_.reset();
    store_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A hardware file, last changed `age_s` seconds ago (settled: its stamp stands for it).
  void WriteSettled(const std::string& name, const std::string& text, int age_s) {
    std::ofstream(dir_ / name) << text;
    fs::last_write_time(dir_ / name, fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
  }

  // Logs the user in: a fresh token, stored; earlier ones end.
  std::string LogIn() {
    model::UserInfo user;
    user.UserId = 1001;
    user.Name = "alice";
    EXPECT_TRUE(sessions_->UpdateUserToken("login", user, device_->GetDeviceUUID()).has_value());
    return user.Token;
  }

  // The verdict as a route answering from memory asks for it.
  Sessions::TableVerdict FromTable(const std::string& token) {
    NeverWaitScope scope;  // builds with assertions stop at a store call or a bcrypt run
    return sessions_->CheckTokenFromTable(token, "isWatching@1");
  }

  std::string LogText() { return ReadWholeFile(dir_ / "rpa.log").value_or(""); }

  fs::path dir_;
  Settings settings_;
  std::unique_ptr<platform::HardwareInfo> hardware_;
  std::optional<identity::DeviceIdentity> device_;
  std::optional<identity::TokenService> tokens_;
  std::optional<store::Store> store_;
  std::optional<Sessions> sessions_;
};

// Each step: what the table says, then (where it cannot tell) what the full check says, after
// which the table knows.
TEST_F(SessionTableTest, TheTableGivesOnlyTheVerdictsItHolds) {
  const std::string first = LogIn();
  // A bcrypt text no log-in ever made.
  const std::string stranger = "$2a$10$" + std::string(53, 'x');
  enum class Verdict { kUnknown, kAdmitted, kRefused };
  auto table = [&](const std::string& token) {
    Sessions::TableVerdict v = FromTable(token);
    if (!v.known) return Verdict::kUnknown;
    if (v.user) {
      EXPECT_EQ(v.user->UserId, 1001);
    }
    return v.user ? Verdict::kAdmitted : Verdict::kRefused;
  };
  auto full = [&](const std::string& token) {
    return sessions_->CheckToken(token, "isWatching@2") ? Verdict::kAdmitted : Verdict::kRefused;
  };

  EXPECT_EQ(table(""), Verdict::kRefused);
  EXPECT_NE(LogText().find("isWatching@1 token string lost"), std::string::npos);

  EXPECT_EQ(table(first), Verdict::kUnknown) << "never checked: the store's to tell";
  EXPECT_EQ(full(first), Verdict::kAdmitted);
  EXPECT_EQ(table(first), Verdict::kAdmitted);

  EXPECT_EQ(table(stranger), Verdict::kUnknown);
  EXPECT_EQ(full(stranger), Verdict::kRefused);
  EXPECT_EQ(table(stranger), Verdict::kRefused) << "a token the store lacks is remembered";
  EXPECT_NE(LogText().find("isWatching@1, invalid token string"), std::string::npos);

  // Another board: the identifier's files changed, so only the full check can tell, and it
  // refuses; back on the first board the token is good again.
  WriteSettled("board", "BOARD-OTHER", 30);
  EXPECT_EQ(table(first), Verdict::kUnknown);
  EXPECT_EQ(full(first), Verdict::kRefused);
  EXPECT_EQ(table(first), Verdict::kUnknown) << "a refusal for this device is not remembered";
  WriteSettled("board", "BOARD-1", 20);
  EXPECT_EQ(table(first), Verdict::kUnknown);
  EXPECT_EQ(full(first), Verdict::kAdmitted);
  EXPECT_EQ(table(first), Verdict::kAdmitted);

  // A file that has only just changed is not trusted by its stamp.
  WriteSettled("cpuinfo", "physical id\t: 0\n", 0);
  EXPECT_EQ(table(first), Verdict::kUnknown);
  WriteSettled("cpuinfo", "physical id\t: 0\n", 60);

  // A new log-in ends the first session at once.
  const std::string second = LogIn();
  EXPECT_EQ(table(first), Verdict::kUnknown);
  EXPECT_EQ(full(first), Verdict::kRefused);
  EXPECT_EQ(table(first), Verdict::kRefused);
  EXPECT_EQ(full(second), Verdict::kAdmitted);
  EXPECT_EQ(table(second), Verdict::kAdmitted);
}

#ifndef NDEBUG
// A route declared as answering from memory whose handler reaches the store stops the process
// in builds with assertions, at the store's entry, wherever the route runs.
TEST_F(SessionTableTest, ARouteAnsweringFromMemoryThatReachesTheStoreStops) {
  const std::string token = LogIn();
  auto check = [this, token](const httpd::HttpRequest&, httpd::HttpResponse& res) {
    res.body = sessions_->CheckToken(token, "isWatching@3") ? "yes" : "no";
  };
  httpd::Route declared{"/isWatching", {}, check};
  declared.answers_from_memory = true;
  httpd::Router wrong({declared});
  httpd::HttpRequest req;
  req.method = "GET";
  req.target = req.path = "/isWatching";
  httpd::HttpResponse res;
  EXPECT_DEATH(wrong.Serve(req, res), "may wait");

  // The same handler on a route of the handler pool runs.
  httpd::Router right({{"/isWatching", {}, check}});
  right.Serve(req, res);
  EXPECT_EQ(res.body, "yes");
}
#endif

}  // namespace
}  // namespace tally::api
