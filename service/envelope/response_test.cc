/*
 * Tests for the envelope: exact bytes written, copies that leave the shared predefined envelopes
 * untouched, concurrent writes, masking of the exported log line, sink errors, parsing and
 * decoding of platform answers, the predefined table and request identifiers. The fixture sends
 * the log to a file of its own, and NewLogLines returns only lines appended since its previous
 * call, so a test calls it once first to drop what earlier tests wrote.
 */
#include "service/envelope/response.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "common/log.h"
#include "service/envelope/predefined.h"
#include "service/envelope/request_id.h"

namespace tally::envelope {
namespace {

// Sends every envelope line of these tests to a log file of their own to read it back.
class EnvelopeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One file per process: CTest may run the cases of this suite side by side.
    log_path_ = new std::string(::testing::TempDir() + "envelope_test_" +
                                std::to_string(std::random_device()()) + ".log");
    // From here every log line of the process goes to this file; if it cannot be opened the suite
    // fails at setup.
    ASSERT_TRUE(Log::Get().OpenFile(*log_path_).has_value());
  }

  static void TearDownTestSuite() { std::filesystem::remove(*log_path_); }

  // Log lines written since the last call.
  static std::vector<std::string> NewLogLines() {
    std::ifstream in(*log_path_);
    std::vector<std::string> lines;
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) {
      if (n++ >= seen_) lines.push_back(line);
    }
    seen_ = n;
    return lines;
  }

  static std::string* log_path_;
  static size_t seen_;
};
std::string* EnvelopeTest::log_path_ = nullptr;
size_t EnvelopeTest::seen_ = 0;

// The sink appends to `body`, captured by reference, so `body` must outlive the sink. It reports
// every byte as taken, so a write's result equals the bytes appended.
Sink Into(std::string& body) {
  return [&body](std::string_view bytes) -> Result<size_t> {
    body.append(bytes);
    return bytes.size();
  };
}

// Besides returning the body, this checks that the count Write returns matches what reached the
// sink.
std::string Written(const Response& r, const std::string& id) {
  std::string body;
  Result<size_t> n = r.WriteWithReqId(Into(body), id);
  EXPECT_TRUE(n.has_value());
  EXPECT_EQ(n.value_or(0), body.size());
  return body;
}

struct Profile {
  int64_t id = 0;
  std::string token;
  std::string name;
  void ToJson(json::Writer& w) const {
    w.BeginObject().Key("id").Int(id).Key("token").String(token).Key("name").String(name);
    w.EndObject();
  }
  Status FromJson(const nlohmann::json& j) {
    return json::ObjectReader(j, "Profile")
        .Field("id", id)
        .Field("token", token)
        .Field("name", name)
        .status();
  }
};

TEST_F(EnvelopeTest, WritesExactBytes) {
  struct Case {
    Response r;
    std::string id;
    std::string bytes;
  };
  const Case cases[] = {
      {OK().WithData(true), "isWatching@12",
       R"({"code":200,"msg":"ok","requestid":"isWatching@12","data":true})"},
      {Err(), "", R"({"code":500,"msg":"failed"})"},
      {OK().WithData(false), "", R"({"code":200,"msg":"ok","data":false})"},
      {OK().WithData(0), "", R"({"code":200,"msg":"ok","data":0})"},
      {OK().WithData(std::string()), "", R"({"code":200,"msg":"ok","data":""})"},
      {OK().WithData(nlohmann::json()), "", R"({"code":200,"msg":"ok"})"},  // null is no data
      {ErrParam().WithMsg("a&b").WithData(std::string("<x>")), "q-1",
       R"({"code":10002,"msg":"a\u0026b","requestid":"q-1","data":"\u003cx\u003e"})"},
      {ErrUserCaptcha(), "r@5", R"({"code":20102,"msg":"用户未登录","requestid":"r@5"})"},
      {OK().WithData(Profile{7, "", "n"}), "",
       R"({"code":200,"msg":"ok","data":{"id":7,"token":"","name":"n"}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Written(c.r, c.id), c.bytes);
    // String() takes no request id, so it is compared only where the case writes none.
    if (c.id.empty()) {
      EXPECT_EQ(c.r.String(), c.bytes);
    }
  }
  // Reader() must yield the same text as String().
  std::ostringstream read;
  read << OK().WithData(1).Reader().rdbuf();
  EXPECT_EQ(read.str(), R"({"code":200,"msg":"ok","data":1})");
}

TEST_F(EnvelopeTest, CopiesLeaveTheOriginalUnchanged) {
  Response changed = OK().WithMsg("x").WithReqId("id").WithData(1);
  EXPECT_EQ(changed.String(), R"({"code":200,"msg":"x","requestid":"id","data":1})");
  EXPECT_EQ(OK().String(), R"({"code":200,"msg":"ok"})");
  EXPECT_TRUE(OK().IsOK());
  EXPECT_FALSE(Err().IsOK());
}

TEST_F(EnvelopeTest, ConcurrentAnswersCarryTheirOwnIdentifiers) {
  std::vector<std::thread> threads;
  std::vector<std::string> bodies(8);
  for (size_t i = 0; i < bodies.size(); ++i) {
    // Eight threads each write fifty answers with an id of their own, all from the same shared
    // OK(). `i` is captured by value so each thread keeps its index.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 50; ++k) {
        std::string body;
        (void)OK().WriteWithReqId(Into(body), "req@" + std::to_string(i));
        if (k == 0) bodies[i] = body;
        EXPECT_EQ(body,
                  R"({"code":200,"msg":"ok","requestid":"req@)" + std::to_string(i) + R"("})");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(OK().RequestId.empty());
  // Every Export line is whole.
  for (const std::string& line : NewLogLines()) {
    // Every line must match the whole pattern: date, time, file and line, then one complete
    // object. A line that writes from several threads had torn or joined would fail it.
    EXPECT_TRUE(std::regex_match(
        line, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d response\.cc:\d+: Export: \{.*\})")))
        << line;
  }
}

TEST_F(EnvelopeTest, ExportLineMasksTokens) {
  // Drops earlier lines so that exactly one Export line is expected below.
  NewLogLines();
  std::string body;
  (void)OK()
      .WithData(Profile{1, "$2a$10$abcdefghijklmnopqrstuv", "ann"})
      .WriteWithReqId(Into(body), "appLogin@1");
  EXPECT_NE(body.find("$2a$10$abcdefghijklmnopqrstuv"), std::string::npos);  // the answer keeps it
  std::vector<std::string> lines = NewLogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(
      lines[0].find(
          R"(Export: {"code":200,"msg":"ok","requestid":"appLogin@1","data":{"id":1,"token":")"),
      std::string::npos)
      << lines[0];
  // The token's tail must not appear in the log, while other members such as name are logged as
  // they are.
  EXPECT_EQ(lines[0].find("abcdefghijklmnopqrstuv"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("name":"ann")"), std::string::npos);
}

TEST_F(EnvelopeTest, WriteReturnsTheSinksError) {
  // The sink's error is returned unchanged, message included.
  Result<size_t> r =
      OK().Write([](std::string_view) -> Result<size_t> { return MakeError("broken pipe"); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "broken pipe");
}

TEST_F(EnvelopeTest, ParsesPlatformAnswersAndWritesThemBackSorted) {
  // "Code" and "MSG" are found by ignoring case, and the unknown "extra" is ignored. The written
  // data has its keys sorted a, b, c, 1.50 shortened to 1.5, and & escaped.
  Result<Response> r = ParseResponse(
      R"({"Code":200,"MSG":"ok","data":{"b":1.50,"a":[1e-7,2],"c":"x&y"},"extra":1})");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(r->IsOK());
  EXPECT_EQ(r->String(), R"({"code":200,"msg":"ok","data":{"a":[1e-7,2],"b":1.5,"c":"x\u0026y"}})");

  // A null data parses as absent, not as a present null.
  Result<Response> no_data = ParseResponse(R"({"code":10008,"msg":"m","data":null})");
  ASSERT_TRUE(no_data.has_value());
  EXPECT_FALSE(no_data->Data.present());

  // Rejected: empty text, a non-object, non-JSON text, a string code and a numeric msg.
  for (const char* bad : {"", "[]", "not json", R"({"code":"200"})", R"({"msg":3})"}) {
    EXPECT_FALSE(ParseResponse(bad).has_value()) << bad;
  }
}

TEST_F(EnvelopeTest, RetrievesRecordsFromData) {
  // The test expects "ID" to fill id and the unknown member to be skipped. token is not in data,
  // so its prior value stays; "a<b" comes back unescaped.
  Result<Response> r =
      ParseResponse(R"({"code":200,"msg":"ok","data":{"ID":5,"name":"a<b","unknown":true}})");
  ASSERT_TRUE(r.has_value());
  Profile p;
  p.token = "kept";
  ASSERT_TRUE(r->RetrieveResponseObject(p).has_value());
  EXPECT_EQ(p.id, 5);
  EXPECT_EQ(p.name, "a<b");
  EXPECT_EQ(p.token, "kept");

  // A record of ours as Data decodes the same way.
  Profile copy;
  // A record given to WithData decodes back into the same values.
  ASSERT_TRUE(OK().WithData(Profile{9, "t", "n"}).RetrieveResponseObject(copy).has_value());
  EXPECT_EQ(copy.id, 9);
  EXPECT_EQ(copy.token, "t");
}

TEST_F(EnvelopeTest, RetrieveFailuresAreLoggedAndReturned) {
  struct Case {
    const char* answer;
    const char* error;
  };
  // One case each for absent data, an array where an object is needed, and a member of the wrong
  // type; each failure must be logged exactly once with its message.
  const Case cases[] = {
      {R"({"code":200,"msg":"ok"})", "cannot SafeMarshal a nil object to json string"},
      {R"({"code":200,"msg":"ok","data":[1]})", "json: cannot unmarshal array into Profile"},
      {R"({"code":200,"msg":"ok","data":{"id":"x"}})",
       "json: field Profile.id: cannot unmarshal string into int64"},
  };
  for (const Case& c : cases) {
    NewLogLines();
    Result<Response> r = ParseResponse(c.answer);
    ASSERT_TRUE(r.has_value());
    Profile p;
    Status s = r->RetrieveResponseObject(p);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message, c.error);
    std::vector<std::string> lines = NewLogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(std::string("RetrieveResponseObject error: ") + c.error),
              std::string::npos)
        << lines[0];
  }
}

// Each predefined code is unique and carries no id and no data, with a non-empty msg.
// FindPredefined returns the table's own envelope, not a copy.
TEST(Predefined, TableIsCompleteAndClean) {
  std::set<int64_t> codes;
  for (const NamedEnvelope& e : AllPredefined()) {
    EXPECT_TRUE(codes.insert(e.envelope.Code).second) << e.name;
    EXPECT_TRUE(e.envelope.RequestId.empty()) << e.name;
    EXPECT_FALSE(e.envelope.Data.present()) << e.name;
    EXPECT_FALSE(e.envelope.Msg.empty()) << e.name;
    EXPECT_EQ(FindPredefined(e.envelope.Code), &e.envelope);
  }
  EXPECT_EQ(codes.size(), 39u);
  EXPECT_EQ(FindPredefined(404), nullptr);
  EXPECT_EQ(ErrAppNeedUpdate().Code, 10008);
  EXPECT_EQ(ErrAppNeedUpdate().Msg, "需要升级App,请下载新的安装包并完成安装");
  EXPECT_EQ(Err_ATP_YZFPExportNotAllowed().Code, 30210);
}

TEST(RequestId, LabelSeparatorAndNanosOfTheSecond) {
  // For both separators the id is the label, the separator and a number below one billion, the
  // nanoseconds within the second.
  for (char sep : {'@', '-'}) {
    std::string id = MakeRequestId("appLogin", sep);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(id, m, std::regex(std::string("appLogin\\") + sep + "(\\d+)")))
        << id;
    EXPECT_LT(std::stoll(m[1]), 1000000000LL);
  }
}

}  // namespace
}  // namespace tally::envelope
