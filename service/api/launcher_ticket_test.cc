// What the launcher endpoint makes of each answer of the platform's ticket check, against a fake
// platform. tests/integration/launcher runs the same calls in the real tallyd against the
// platform simulator.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>

#include "common/log.h"
#include "platform/hardware_info.h"
#include "platform/registry_store.h"
#include "service/api/app_launcher.h"
#include "service/envelope/predefined.h"
#include "service/store/store.h"
#include "tests/support/fake_platform_client.h"

namespace tally::api {
namespace {

namespace fs = std::filesystem;
using remote::PlatformRequest;
using tally::testing::FakePlatformClient;

// Hardware with fixed serials: the device identifier is the same on every machine.
class FixedHardware : public platform::HardwareInfo {
 public:
  Result<std::string> BoardSerial() override { return std::string("BOARD-1"); }
  Result<std::string> ProcessorIds() override { return std::string("CPU-1"); }
};

// The launcher endpoint with its real sessions on a real store, a desktop program beside the
// service, and a starter that records what it was asked to start.
class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("launcher-api-test-" + std::to_string(getpid()) + "-" +
            std::to_string(std::random_device()()));
    fs::create_directories(dir_ / "base");
    ASSERT_TRUE(Log::Get().OpenFile((dir_ / "rpa.log").string()).has_value());
    settings_.machine_id_file = (dir_ / "machine-id").string();
    device_.emplace(hardware_, settings_);
    tokens_.emplace(settings_);
    store_.emplace(store::KeyFormats{"tl@%s|%s!kq", "%s*zq*%s~"},
                   [] { return std::string("0123456789ABCDEF0123456789ABCDEF"); });
    ASSERT_TRUE(store_->CreateLocalUserDB((dir_ / "rspa.dat").string()).has_value());
    sessions_.emplace(*store_, *device_, *tokens_);
    registry_ = platform::NewRegistryStore((dir_ / "registry").string());
    prefs_.emplace(*registry_);
    launcher_.emplace(LauncherDeps{*sessions_, *device_, api_, *prefs_,
                                   (dir_ / "base").string(),
                                   [this](const std::string& path, const std::string& command_line,
                                          const std::string& working_dir,
                                          const std::vector<std::string>& env) -> Status {
                                     started_.push_back({path, command_line, working_dir, env});
                                     return Ok();
                                   }});
  }

  void TearDown() override {
    launcher_.reset();
    sessions_.reset();
    store_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void InstallProgram() { std::ofstream(dir_ / "base" / kDesktopProgramName) << "x"; }

  // "/launchRpaApp/{ticket}" as the router hands it over.
  httpd::HttpResponse Launch(const std::string& ticket) {
    httpd::HttpRequest req;
    req.method = "GET";
    req.path = "/launchRpaApp/" + ticket;
    req.path_vars["ticket"] = ticket;
    httpd::HttpResponse res;
    launcher_->HandleLaunch(req, res);
    return res;
  }

  static int64_t CodeOf(const httpd::HttpResponse& res) {
    return nlohmann::json::parse(res.body).at("code").get<int64_t>();
  }

  struct Started {
    std::string path, command_line, working_dir;
    std::vector<std::string> env;
  };

  fs::path dir_;
  Settings settings_;
  FixedHardware hardware_;
  std::optional<identity::DeviceIdentity> device_;
  std::optional<identity::TokenService> tokens_;
  std::optional<store::Store> store_;
  std::optional<Sessions> sessions_;
  std::unique_ptr<platform::RegistryStore> registry_;
  std::optional<prefs::Preferences> prefs_;
  FakePlatformClient platform_;
  int forced_updates_ = 0;
  remote::PlatformApi api_{platform_,
                           [this](const model::AppReleaseNotify&) { ++forced_updates_; }};
  std::optional<AppLauncher> launcher_;
  std::vector<Started> started_;
};

// The platform confirms the ticket and names the user: the program starts with a fresh session
// token of that user, which the service now accepts.
TEST_F(LauncherTest, ConfirmedTicketStartsTheProgramWithAFreshToken) {
  InstallProgram();
  platform_.Answer("/checkAppLauncherTicket",
                   FakePlatformClient::Ok(R"({"code":200,"msg":"ok","data":)"
                                          R"({"external_id":1001,"name":"一"}})"));
  httpd::HttpResponse res = Launch("ticket-abc");
  EXPECT_EQ(res.status, 200);
  ASSERT_EQ(CodeOf(res), 200) << res.body;
  const std::string program = (dir_ / "base" / kDesktopProgramName).string();
  EXPECT_EQ(nlohmann::json::parse(res.body).at("data"), program);

  // The ticket, the device and a time stamp went to the platform, with no version header.
  const auto sent = platform_.CallsTo("/checkAppLauncherTicket");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].request.kind, PlatformRequest::Kind::kPostForm);
  EXPECT_TRUE(sent[0].request.headers.empty());
  EXPECT_EQ(sent[0].request.values.at("ticket"), std::vector<std::string>{"ticket-abc"});
  EXPECT_EQ(sent[0].request.values.at("device"),
            std::vector<std::string>{device_->GetDeviceUUID()});
  EXPECT_EQ(sent[0].request.values.count("time_stamp"), 1u);

  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0].path, program);
  EXPECT_EQ(started_[0].working_dir, (dir_ / "base").string());
  // The token goes by the environment, never on the command line.
  EXPECT_EQ(started_[0].command_line, "\"" + program + "\"");
  ASSERT_EQ(started_[0].env.size(), 1u);
  const std::string prefix = std::string(kDesktopTokenVariable) + "=";
  ASSERT_EQ(started_[0].env[0].rfind(prefix, 0), 0u) << started_[0].env[0];
  const std::string token = started_[0].env[0].substr(prefix.size());
  auto user = sessions_->CheckToken(token, "test");
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->UserId, 1001);
}

// Every other answer of the platform leaves the program unstarted.
TEST_F(LauncherTest, AnswersThatStartNothing) {
  InstallProgram();
  struct Case {
    const char* name;
    http::ResponsePack answer;
    int status;              // the HTTP status of the endpoint's answer
    int64_t envelope_code;   // its envelope's code, when status is 200
  };
  const Case cases[] = {
      {"no answer", {}, 400, 0},
      {"HTTP 502", {502, "Bad Gateway"}, 400, 0},
      {"no envelope", FakePlatformClient::Ok("<html/>"), 200, envelope::ErrInternalInfo().Code},
      {"ticket refused", FakePlatformClient::Ok(R"({"code":20102,"msg":"no","data":null})"), 200,
       20102},
      {"user unreadable", FakePlatformClient::Ok(R"({"code":200,"msg":"","data":"text"})"), 200,
       envelope::ErrInternalInfo().Code},
      // Passed on like any other refusal: the ticket check forces no update.
      {"update required",
       FakePlatformClient::Ok(R"({"code":10008,"msg":"m","data":{"version":"2.0.0"}})"), 200,
       10008},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.Answer("/checkAppLauncherTicket", c.answer);
    httpd::HttpResponse res = Launch("t");
    EXPECT_EQ(res.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(CodeOf(res), c.envelope_code) << res.body;
    }
  }
  EXPECT_TRUE(started_.empty());
  EXPECT_EQ(forced_updates_, 0);
}

// A program that is not installed is answered at once, without asking the platform.
TEST_F(LauncherTest, NoProgramNoPlatformCall) {
  httpd::HttpResponse res = Launch("t");
  EXPECT_EQ(CodeOf(res), envelope::ErrLostAppInfo().Code);
  EXPECT_TRUE(platform_.Calls().empty());
  EXPECT_TRUE(started_.empty());
}

}  // namespace
}  // namespace tally::api
