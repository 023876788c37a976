// The typed platform calls over a fake transport: what each call sends, how its answer is
// decoded, and the one rule for 10008. tests/integration/api, launcher and pipeline run the same
// calls in the real tallyd against the platform simulator.
#include "service/remote/platform_api.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "common/log.h"
#include "tests/support/fake_platform_client.h"

namespace tally::remote {
namespace {

namespace fs = std::filesystem;
using tally::testing::FakePlatformClient;

constexpr char kNotice[] =
    R"({"release_time":"2024-01-01T00:00:00+08:00","force_update":true,"new_version":"2.0.0",)"
    R"("version":"1.1.0","page_url":"https://example.invalid/","description":"d"})";

std::string Envelope(int64_t code, const std::string& data) {
  return R"({"code":)" + std::to_string(code) + R"(,"msg":"m","data":)" + data + "}";
}

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class PlatformApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("platform-api-test-" + std::to_string(getpid()) + "-" +
                                        std::to_string(std::random_device()()));
    fs::create_directories(dir_);
    ASSERT_TRUE(Log::Get().OpenFile((dir_ / "rpa.log").string()).has_value());
    std::ofstream(dir_ / "a.pdf", std::ios::binary) << "%PDF-1.4 a";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string LogText() const { return ReadText(dir_ / "rpa.log"); }

  UploadRequest Upload() const {
    return {1001, 501, "DEV", "sig-1", "B7", 2, 3, (dir_ / "a.pdf").string()};
  }

  fs::path dir_;
  FakePlatformClient platform_;
  std::vector<model::AppReleaseNotify> notices_;
  PlatformApi api_{platform_, [this](const model::AppReleaseNotify& n) { notices_.push_back(n); }};
};

// Each call sends its path, method, version header and fields; its answer comes back with the
// status and body as they came, whatever the status.
TEST_F(PlatformApiTest, EachCallSendsItsPathFieldsAndVersion) {
  const http::HeaderMap version = {{"client_version", {"1.1.0"}}};
  struct Case {
    const char* name;
    std::function<PlatformAnswer()> call;
    PlatformRequest::Kind kind;
    const char* path;
    http::HeaderMap headers;
    http::FormValues values;
  };
  const Case cases[] = {
      {"log-in",
       [&] {
         return PlatformAnswer(api_.Login({"u1001", "p w", "DEV"}));
       },
       PlatformRequest::Kind::kPostForm,
       "/rpaLogin",
       version,
       {{"name", {"u1001"}}, {"passwd", {"p w"}}, {"device", {"DEV"}}}},
      {"upload settings",
       [&] {
         return PlatformAnswer(api_.UploadSettings({"tok", "DEV", 1001}));
       },
       PlatformRequest::Kind::kPostForm,
       "/getUploadSettings",
       version,
       {{"token", {"tok"}}, {"device", {"DEV"}}, {"user_id", {"1001"}}}},
      {"version",
       [&] { return PlatformAnswer(api_.CheckClientVersion()); },
       PlatformRequest::Kind::kGet,
       "/checkRpaClientVersion",
       version,
       {}},
      // The launcher's ticket check carries no version header.
      {"ticket",
       [&] {
         return PlatformAnswer(api_.CheckLauncherTicket({"t-1", "DEV", "TS"}));
       },
       PlatformRequest::Kind::kPostForm,
       "/checkAppLauncherTicket",
       {},
       {{"ticket", {"t-1"}}, {"device", {"DEV"}}, {"time_stamp", {"TS"}}}},
      {"upload",
       [&] { return PlatformAnswer(api_.Upload(Upload())); },
       PlatformRequest::Kind::kUploadFile,
       "/throwsinglepack",
       version,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.Answer(c.path, http::ResponsePack{418, std::string("body of ") + c.name});
    PlatformAnswer answer = c.call();
    EXPECT_EQ(answer.status, 418);
    EXPECT_EQ(answer.body, std::string("body of ") + c.name);
    EXPECT_FALSE(answer.envelope.has_value());
    EXPECT_FALSE(answer.NoAnswer());

    const auto sent = platform_.CallsTo(c.path);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].request.kind, c.kind);
    EXPECT_EQ(sent[0].request.headers, c.headers);
    EXPECT_EQ(sent[0].request.values, c.values);
  }
  // The upload: the file as the part "files", then the batch's fields.
  const auto upload = platform_.CallsTo("/throwsinglepack");
  EXPECT_EQ(upload[0].request.file_field, "files");
  EXPECT_EQ(upload[0].file_bytes, "%PDF-1.4 a");
  const http::FormFields fields = {
      {"user_id", "1001"}, {"company_id", "501"}, {"device", "DEV"},  {"signature", "sig-1"},
      {"batchNo", "B7"},   {"batchIndex", "2"},   {"batchTotal", "3"}};
  EXPECT_EQ(upload[0].request.fields, fields);

  FakePlatformClient silent;
  PlatformApi quiet(silent, {});
  VersionAnswer none = quiet.CheckClientVersion();
  EXPECT_EQ(none.status, 500);
  EXPECT_TRUE(none.NoAnswer());
}

// A 10008 answer whose notice reads runs the hook exactly once, with the notice, on the three
// calls that force the update; on the others, and for every other code, the hook stays still.
TEST_F(PlatformApiTest, OnlyA10008ToLoginCompaniesOrUploadForcesTheUpdate) {
  struct Case {
    const char* name;
    std::function<PlatformAnswer()> call;
    const char* path;
    std::string body;
    bool forced;
  };
  auto login = [&] { return PlatformAnswer(api_.Login({"u", "p", "DEV"})); };
  auto companies = [&] { return PlatformAnswer(api_.UploadSettings({"tok", "DEV", 1})); };
  auto upload = [&] { return PlatformAnswer(api_.Upload(Upload())); };
  auto version = [&] { return PlatformAnswer(api_.CheckClientVersion()); };
  auto ticket = [&] { return PlatformAnswer(api_.CheckLauncherTicket({"t", "DEV", "TS"})); };
  const std::string update = Envelope(10008, kNotice);
  const Case cases[] = {
      {"log-in 10008", login, "/rpaLogin", update, true},
      {"companies 10008", companies, "/getUploadSettings", update, true},
      {"upload 10008", upload, "/throwsinglepack", update, true},
      {"version 10008", version, "/checkRpaClientVersion", update, false},
      {"ticket 10008", ticket, "/checkAppLauncherTicket", update, false},
      // A notice that does not read forces nothing.
      {"log-in 10008, data a text", login, "/rpaLogin", Envelope(10008, R"("text")"), false},
      {"upload 10008, no data", upload, "/throwsinglepack", Envelope(10008, "null"), false},
      {"log-in 200", login, "/rpaLogin", Envelope(200, kNotice), false},
      {"companies 20102", companies, "/getUploadSettings", Envelope(20102, kNotice), false},
      {"upload 10003", upload, "/throwsinglepack", Envelope(10003, kNotice), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    notices_.clear();
    platform_.Answer(c.path, FakePlatformClient::Ok(c.body));
    PlatformAnswer answer = c.call();
    ASSERT_TRUE(answer.envelope.has_value());
    EXPECT_EQ(answer.update_forced, c.forced);
    ASSERT_EQ(notices_.size(), c.forced ? 1u : 0u);
    if (c.forced) {
      EXPECT_EQ(notices_[0].NewVersion, "2.0.0");
      EXPECT_TRUE(notices_[0].ForceUpdate);
    }
  }
  // A 10008 that is not delivered (another status) is no answer to judge.
  notices_.clear();
  platform_.Answer("/rpaLogin", http::ResponsePack{502, update});
  EXPECT_FALSE(api_.Login({"u", "p", "DEV"}).update_forced);
  EXPECT_TRUE(notices_.empty());
}

// The calls' data as their records: the user of a log-in, the company list, the notice of the
// version check and the address of an upload.
TEST_F(PlatformApiTest, AnswersReadTheirData) {
  platform_.Answer("/rpaLogin",
                   FakePlatformClient::Ok(Envelope(200, R"({"external_id":1001,"name":"一"})")));
  Result<model::UserInfo> user = api_.Login({"u", "p", "DEV"}).Data();
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->UserId, 1001);
  EXPECT_EQ(user->Name, "一");

  platform_.Answer("/getUploadSettings",
                   FakePlatformClient::Ok(Envelope(
                       200, R"([{"company_id":501,"company_name":"甲"},{"company_id":502}])")));
  Result<CompanyList> list = api_.UploadSettings({"tok", "DEV", 1001}).Data();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->items.size(), 2u);
  EXPECT_EQ(list->items[1].CompanyId, 502);

  platform_.Answer("/checkRpaClientVersion", FakePlatformClient::Ok(Envelope(200, kNotice)));
  Result<model::AppReleaseNotify> notice = api_.CheckClientVersion().Data();
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->PageUrl, "https://example.invalid/");

  // A body that is no envelope gives no data, and neither does data of another shape.
  platform_.Answer("/checkAppLauncherTicket", FakePlatformClient::Ok("<html/>"));
  EXPECT_FALSE(api_.CheckLauncherTicket({"t", "DEV", "TS"}).Data().has_value());
  platform_.Answer("/checkAppLauncherTicket", FakePlatformClient::Ok(Envelope(200, "[1]")));
  EXPECT_FALSE(api_.CheckLauncherTicket({"t", "DEV", "TS"}).Data().has_value());

  struct AddressCase {
    const char* data;
    const char* address;  // null: none, `what` says why
    const char* what;
  };
  const AddressCase addresses[] = {
      {R"("https://files.example/a.pdf")", "https://files.example/a.pdf", nullptr},
      {"null", nullptr, "absent"},
      {"42", nullptr, "number"},
      {R"({"url":"x"})", nullptr, "object"},
  };
  for (const AddressCase& c : addresses) {
    SCOPED_TRACE(c.data);
    platform_.Answer("/throwsinglepack", FakePlatformClient::Ok(Envelope(200, c.data)));
    Result<std::string> address = api_.Upload(Upload()).Address();
    if (c.address != nullptr) {
      ASSERT_TRUE(address.has_value());
      EXPECT_EQ(*address, c.address);
    } else {
      ASSERT_FALSE(address.has_value());
      EXPECT_EQ(address.error().message, c.what);
    }
  }
}

// An upload's answer is logged as it came before it is judged, so the forced update follows it
// in the log.
TEST_F(PlatformApiTest, UploadLogsItsAnswerBeforeTheForcedUpdate) {
  std::string log_at_hook;
  PlatformApi api(platform_, [&](const model::AppReleaseNotify&) { log_at_hook = LogText(); });
  const std::string update = Envelope(10008, kNotice);
  platform_.Answer("/throwsinglepack", FakePlatformClient::Ok(update));
  EXPECT_TRUE(api.Upload(Upload()).update_forced);
  EXPECT_NE(log_at_hook.find("upload unzip file returned: " + update + "\n"), std::string::npos)
      << log_at_hook;

  platform_.Answer("/throwsinglepack", http::ResponsePack{502, "Bad Gateway"});
  static_cast<void>(api.Upload(Upload()));
  platform_.Answer("/throwsinglepack", FakePlatformClient::Ok("<html/>"));
  static_cast<void>(api.Upload(Upload()));
  const std::string log = LogText();
  EXPECT_NE(log.find("upload unzip file failed! error code = 502\n"), std::string::npos) << log;
  EXPECT_NE(log.find("json unmarshall failed! error: "), std::string::npos) << log;
}

}  // namespace
}  // namespace tally::remote
