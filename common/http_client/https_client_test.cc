/*
 * Runs the client against a platform simulator process over mutual TLS and checks both sides: the
 * ResponsePack returned and the request the simulator recorded, with its headers, form pairs and
 * multipart parts. The failure fixture runs the get, post and upload shapes against refused ports,
 * unknown hosts, foreign or misnamed certificates and silent or closing servers. Each shape must
 * return Code 500 with empty Data and write its one line to standard output or the log, as its
 * shape requires.
 */
#include "common/http_client/https_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/client_test_support.h"

namespace tally::http {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using json = nlohmann::ordered_json;
using namespace tally::http::testing;

std::string Base64Decode(const std::string& text) {
  // A buffer the size of the input is enough: every 4 input characters decode to at most 3 bytes.
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return "<bad base64>";
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// The first value of header `name` as the simulator received it (name compared exactly).
std::optional<std::string> Header(const json& record, const std::string& name) {
  // Headers are [name, value] pairs in the order received; names are compared exactly, so a test
  // can tell the canonical spelling from the caller's.
  for (const auto& pair : record["headers"]) {
    if (pair[0].get<std::string>() == name) return pair[1].get<std::string>();
  }
  return std::nullopt;
}

// The demo scenario with a few scripted misbehaviours for uploads and the version check.
std::string Scenario(const json& patch = json::object()) {
  // Starts from the demo scenario in the source tree; merge_patch lets a test replace or add keys
  // on top of it.
  json scenario = json::parse(ReadText(SourceDir() / "tools/platform-sim/demo-scenario.json"));
  // The failure tests name their uploads "slow.pdf" and "gone.pdf", so the upload shape meets the
  // same delay or missing answer that force_code gives the get and post paths.
  scenario["upload_outcomes"] = {{"slow*", {{"delay_ms", 30000}}},
                                 {"gone*", {{"no_answer", true}}}};
  scenario.merge_patch(patch);
  return scenario.dump();
}

// The header every test request carries, in the lower-case spelling the client must canonicalise.
const HeaderMap kVersionHeader = {{"client_version", {"1.1.0"}}};

// The text fields of an upload; the answer URL checked below carries their batchNo and batchIndex
// values.
const FormFields kUploadFields = {{"user_id", "10001"}, {"company_id", "501"},
                                  {"device", "DEV-1"},  {"signature", "sig-501-3f9a1c7e"},
                                  {"batchNo", "7001"},  {"batchIndex", "1"},
                                  {"batchTotal", "2"}};

class HttpsClientTest : public ClientTestBase {
 protected:
  void SetUp() override {
    ClientTestBase::SetUp();
    // Every test starts with its own simulator and a client configured for its port by the base
    // fixture.
    sim_ = &StartSim(Scenario());
    client_ = std::make_unique<HttpsClient>(Config(sim_->port()));
  }

  ResponsePack Upload(const std::string& file_field, const std::string& file_path,
                      const FormFields& fields = kUploadFields) {
    // Every upload goes to the single-file upload path with the version header.
    return client_->UploadFile("localhost", sim_->port(), "/throwsinglepack", fields, file_field,
                               kVersionHeader, file_path);
  }

  PlatformSimProcess* sim_ = nullptr;
  std::unique_ptr<HttpsClient> client_;
};

TEST_F(HttpsClientTest, GetSendsCanonicalHeadersAndReturnsTheAnswer) {
  // Three values under one name and an empty value check that only the first value is sent and
  // that an empty one still is.
  ResponsePack pack = client_->Get(
      "localhost", sim_->port(), "/checkRpaClientVersion",
      {{"client_version", {"1.1.0"}}, {"x-TRACE-id", {"first", "second"}}, {"x-empty", {""}}});

  EXPECT_EQ(pack.Code, 200);
  json answer = json::parse(pack.Data);
  EXPECT_EQ(answer["code"], 200);
  EXPECT_EQ(answer["data"]["new_version"], "1.1.0");

  auto records = sim_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["method"], "GET");
  EXPECT_EQ(records[0]["path"], "/checkRpaClientVersion");
  EXPECT_EQ(Header(records[0], "Client_version"), "1.1.0");
  EXPECT_EQ(Header(records[0], "X-Trace-Id"), "first");  // the first value only
  EXPECT_EQ(Header(records[0], "X-Empty"), "");
  // The caller's lower-case spelling must not reach the wire.
  EXPECT_EQ(Header(records[0], "client_version"), std::nullopt);
  EXPECT_EQ(Header(records[0], "Content-Length"), std::nullopt);  // no body
}

TEST_F(HttpsClientTest, PostValuesSendsSortedFormEncoding) {
  // Given out of order, with a repeated name and a value holding reserved characters and UTF-8, so
  // one body checks sorting, escaping and repetition at once.
  FormValues values = {{"passwd", {"demo123"}},
                       {"name", {"demo"}},
                       {"note", {"a b&c=d/\xC3\xA9", "second"}},
                       {"device", {"DEV-1"}}};
  ResponsePack pack =
      client_->PostForm("localhost", sim_->port(), "/rpaLogin", kVersionHeader, values);

  EXPECT_EQ(pack.Code, 200);
  json answer = json::parse(pack.Data);
  EXPECT_EQ(answer["code"], 200);
  EXPECT_EQ(answer["data"]["external_id"], 10001);

  auto records = sim_->Records();
  ASSERT_EQ(records.size(), 1u);
  const json& rec = records[0];
  EXPECT_EQ(rec["method"], "POST");
  EXPECT_EQ(rec["path"], "/rpaLogin");
  EXPECT_EQ(Header(rec, "Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(Header(rec, "Client_version"), "1.1.0");
  // The exact bytes: their length as sent, and the pairs in the order they came.
  const std::string body =
      "device=DEV-1&name=demo&note=a+b%26c%3Dd%2F%C3%A9&note=second&passwd=demo123";
  // A Content-Length equal to the expected body's length shows that exactly those bytes were sent.
  EXPECT_EQ(Header(rec, "Content-Length"), std::to_string(body.size()));
  json expected_form = {{"device", {"DEV-1"}},
                        {"name", {"demo"}},
                        {"note", {"a b&c=d/\xC3\xA9", "second"}},
                        {"passwd", {"demo123"}}};
  EXPECT_EQ(rec["form"], expected_form);
  EXPECT_EQ(rec["form"].dump(), expected_form.dump());  // member order as in the body
}

TEST_F(HttpsClientTest, UploadSendsFilePartFirstThenTheFields) {
  std::string bytes;
  // Every byte value from 0 to 255 must come through the multipart framing unchanged.
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  bytes += "\r\n--\r\n\r\n--not-a-boundary--\r\n";  // framing look-alikes inside the file
  const fs::path file = dir_ / "invoice 1.pdf";
  WriteText(file, bytes);

  ResponsePack pack = Upload("files", file.string());

  EXPECT_EQ(pack.Code, 200);
  json answer = json::parse(pack.Data);
  EXPECT_EQ(answer["code"], 200);
  // The simulator's answer names the stored file by the batch number and index from the fields and
  // the escaped file name.
  EXPECT_EQ(answer["data"], "https://files.sim/7001/1/invoice%201.pdf");

  auto records = sim_->Records();
  ASSERT_EQ(records.size(), 1u);
  const json& rec = records[0];
  EXPECT_EQ(rec["method"], "POST");
  EXPECT_EQ(rec["path"], "/throwsinglepack");
  EXPECT_EQ(Header(rec, "Client_version"), "1.1.0");
  // The boundary must be exactly 60 lower-case hex digits after the fixed prefix.
  EXPECT_THAT(Header(rec, "Content-Type").value_or(""),
              MatchesRegex("multipart/form-data; boundary=[0-9a-f]{60}"));
  const json& parts = rec["parts"];
  // The file part comes first, then one part per field.
  ASSERT_EQ(parts.size(), 1 + kUploadFields.size());
  EXPECT_EQ(parts[0]["name"], "files");
  EXPECT_EQ(parts[0]["filename"], "invoice 1.pdf");
  EXPECT_EQ(parts[0]["content_type"], "application/octet-stream");
  EXPECT_EQ(Base64Decode(parts[0]["data_b64"].get<std::string>()), bytes);
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string name = parts[i]["name"].get<std::string>();
    ASSERT_TRUE(kUploadFields.count(name)) << name;
    EXPECT_EQ(Base64Decode(parts[i]["data_b64"].get<std::string>()), kUploadFields.at(name));
    // Text fields carry neither a file name nor a content type.
    EXPECT_TRUE(parts[i]["filename"].is_null());
    EXPECT_TRUE(parts[i]["content_type"].is_null());
  }
}

// The file is read from disk while it is sent, in many reads: bytes of every block size and
// position arrive as they are on disk.
TEST_F(HttpsClientTest, LargeUploadArrivesWhole) {
  // 6 MiB and 7 bytes is no multiple of any power-of-two read size, so the last read from disk is
  // short.
  std::string bytes(6 * 1024 * 1024 + 7, '\0');
  // Bytes vary with their position, so a block sent from the wrong offset would not match.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 5);
  const fs::path file = dir_ / "large.pdf";
  WriteText(file, bytes);
  ResponsePack pack = Upload("files", file.string());
  EXPECT_EQ(pack.Code, 200) << pack.Data;
  auto records = sim_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(Base64Decode(records[0]["parts"][0]["data_b64"].get<std::string>()), bytes);
}

TEST_F(HttpsClientTest, UploadNamesPartsSafely) {
  struct Case {
    std::string file_field;
    std::string file_name;
    std::string field_name;  // an extra text field
    std::string sent_field;
    std::string sent_file_name;
    std::string sent_field_name;
  };
  // An empty file_field must fall back to "file", and quotes and backslashes must arrive as given.
  // CR and LF in names must arrive percent-encoded, so they cannot start a header line of their
  // own.
  const std::vector<Case> cases = {
      {"", "plain.pdf", "memo", "file", "plain.pdf", "memo"},
      {"my\"field", "q\"uote.pdf", "say \"hi\"", "my\"field", "q\"uote.pdf", "say \"hi\""},
      {"back\\slash", "b\\s.xml", "c:\\dir", "back\\slash", "b\\s.xml", "c:\\dir"},
      // A line break cannot start a header of its own inside the part.
      {"files", "two\r\nX-Injected: 1.ofd", "line\nbreak", "files", "two%0D%0AX-Injected: 1.ofd",
       "line%0Abreak"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_name);
    const fs::path file = dir_ / c.file_name;
    WriteText(file, "content of " + c.file_name);
    FormFields fields = kUploadFields;
    // One extra field with the case's awkward name, added to the usual fields.
    fields[c.field_name] = "extra";
    // Counted before the call, since the simulator keeps the records of earlier cases.
    size_t before = sim_->Records().size();

    ResponsePack pack = Upload(c.file_field, file.string(), fields);

    EXPECT_EQ(pack.Code, 200);
    auto records = sim_->Records();
    ASSERT_EQ(records.size(), before + 1);
    const json& parts = records.back()["parts"];
    ASSERT_EQ(parts.size(), fields.size() + 1);
    EXPECT_EQ(parts[0]["name"], c.sent_field);
    EXPECT_EQ(parts[0]["filename"], c.sent_file_name);
    EXPECT_EQ(Base64Decode(parts[0]["data_b64"].get<std::string>()), "content of " + c.file_name);
    bool found = false;
    // The extra field's place among the parts is not fixed, so any part may match.
    for (const json& part : parts) found = found || part["name"] == c.sent_field_name;
    EXPECT_TRUE(found) << parts.dump();
  }
}

TEST_F(HttpsClientTest, AnyStatusPassesThroughWithItsBody) {
  const fs::path file = dir_ / "a.pdf";
  WriteText(file, "x");
  // Calls to an unknown path, and a GET to a path that wants POST, must come back with their
  // status and the simulator's body, not the transport-failure answer.
  const std::vector<std::pair<std::string, ResponsePack>> shapes = {
      {"get", client_->Get("localhost", sim_->port(), "/nope", {})},
      {"post", client_->PostForm("localhost", sim_->port(), "/nope", {}, {{"a", {"b"}}})},
      {"upload",
       client_->UploadFile("localhost", sim_->port(), "/nope", {}, "", {}, file.string())},
      {"wrong method", client_->Get("localhost", sim_->port(), "/rpaLogin", {})},
  };
  for (const auto& [name, pack] : shapes) {
    SCOPED_TRACE(name);
    if (name == "wrong method") {
      EXPECT_EQ(pack.Code, 405);
      EXPECT_EQ(pack.Data, "platform-sim: HTTP status 405\n");
    } else {
      EXPECT_EQ(pack.Code, 404);
      EXPECT_EQ(pack.Data, "no such call\n");
    }
  }
}

// One request shape run against a target, with what it wrote where.
struct ShapeRun {
  std::string shape;
  ResponsePack pack;
  std::string out;  // standard output during the call
  std::string log;  // log lines written during the call
};

class HttpsClientFailureTest : public HttpsClientTest {
 protected:
  // Runs the three shapes against host:port and collects their results.
  std::vector<ShapeRun> RunShapes(HttpsClient& client, const std::string& host, int port,
                                  const std::string& get_path = "/checkRpaClientVersion",
                                  const std::string& upload_name = "invoice.pdf") {
    const fs::path file = dir_ / upload_name;
    // Written only when absent, so a test that runs the shapes again reuses the same file.
    if (!fs::exists(file)) WriteText(file, "%PDF-1.4 test");
    std::vector<ShapeRun> runs;
    auto run = [&](const std::string& shape, const std::function<ResponsePack()>& call) {
      // Only the log written during this call is kept, found by the log's length before it.
      const size_t log_before = LogText().size();
      ::testing::internal::CaptureStdout();
      ResponsePack pack = call();
      // Standard output is captured around this one call only.
      std::string out = ::testing::internal::GetCapturedStdout();
      runs.push_back({shape, pack, out, LogText().substr(log_before)});
    };
    run("get", [&] { return client.Get(host, port, get_path, kVersionHeader); });
    run("post", [&] {
      return client.PostForm(host, port, "/rpaLogin", kVersionHeader,
                             {{"name", {"demo"}}, {"passwd", {"secret"}}});
    });
    run("upload", [&] {
      return client.UploadFile(host, port, "/throwsinglepack", kUploadFields, "files",
                               kVersionHeader, file.string());
    });
    return runs;
  }

  // Every shape got the transport-failure answer and wrote its own line, where it belongs,
  // holding `detail`.
  static void ExpectFailureLines(const std::vector<ShapeRun>& runs, const std::string& detail) {
    ExpectFailureLinesMatching(runs, HasSubstr(detail));
  }
  static void ExpectFailureLinesMatching(const std::vector<ShapeRun>& runs,
                                         const ::testing::Matcher<const std::string&>& detail) {
    for (const ShapeRun& run : runs) {
      SCOPED_TRACE(run.shape);
      // Code 500 with empty Data is the pack as constructed: no answer arrived.
      EXPECT_EQ(run.pack.Code, 500);
      EXPECT_EQ(run.pack.Data, "");
      // Get writes to standard output and nothing to the log; post and upload do the reverse.
      if (run.shape == "get") {
        // The error text begins with the method and the quoted URL.
        EXPECT_THAT(run.out, HasSubstr("http get error: Get \"https://"));
        EXPECT_THAT(run.out, detail);
        EXPECT_EQ(run.log, "");
      } else if (run.shape == "post") {
        EXPECT_THAT(run.log, HasSubstr("https post error: Post \"https://"));
        EXPECT_THAT(run.log, detail);
        EXPECT_EQ(run.out, "");
      } else {
        EXPECT_THAT(run.log, HasSubstr("https send file (post form-data) error: Post \"https://"));
        EXPECT_THAT(run.log, detail);
        EXPECT_EQ(run.out, "");
      }
    }
  }
};

TEST_F(HttpsClientFailureTest, NoServerListening) {
  int port;
  {
    boost::asio::io_context io;
    // Port 0 asks the kernel for a free port; the acceptor is closed again at the end of the
    // block.
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = acceptor.local_endpoint().port();
  }  // closed again: connections are refused
  ExpectFailureLines(RunShapes(*client_, "127.0.0.1", port), "Couldn't connect to server");
}

TEST_F(HttpsClientFailureTest, HostNotFound) {
  // ".invalid" is a reserved name that never resolves.
  ExpectFailureLines(RunShapes(*client_, "platform.invalid", 5443),
                     "Could not resolve host: platform.invalid");
}

TEST_F(HttpsClientFailureTest, PeerThatNeverAnswersHitsTheConnectTimeout) {
  // A listener whose queue is already full: the kernel drops further connection attempts
  // without a word, so only the client's own limit ends them.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io);
  acceptor.open(boost::asio::ip::tcp::v4());
  acceptor.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  acceptor.listen(0);
  boost::asio::ip::tcp::socket queued(io);
  queued.connect(acceptor.local_endpoint());
  const int port = acceptor.local_endpoint().port();
  ClientConfig config = Config(port);
  // 300 ms lies well below the whole-request limit, so the reported time shows which limit ended
  // each attempt.
  config.connect_timeout = std::chrono::milliseconds(300);
  HttpsClient client(config);

  const std::vector<ShapeRun> runs = RunShapes(client, "127.0.0.1", port);
  // curl words the same limit in one of two ways, by which of its checks sees it first.
  ExpectFailureLinesMatching(runs, ContainsRegex("Timeout was reached|Connection timeout after"));
  // Each attempt ended at the connect limit, not at the whole-request one.
  const std::regex reported("Failed to connect to 127\\.0\\.0\\.1 port " + std::to_string(port) +
                            " after ([0-9]+) ms: Timeout was reached|" +
                            "Connection timeout after ([0-9]+) ms");
  for (const ShapeRun& run : runs) {
    SCOPED_TRACE(run.shape);
    const std::string text = run.out + run.log;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(text, match, reported)) << text;
    // Whichever group matched gives the reported milliseconds; e.g. "after 301 ms" must be at
    // least 300 and below the whole-request limit.
    const long ms = std::stol(match[1].matched ? match[1].str() : match[2].str());
    EXPECT_GE(ms, config.connect_timeout.count());
    EXPECT_LT(ms, config.request_timeout.count());
  }
}

TEST_F(HttpsClientFailureTest, ServerCertificateFromAnotherAuthority) {
  // The server trusts our client certificate, but its own is issued by a stranger.
  const fs::path foreign = dir_ / "foreign";
  // A new authority and a server certificate from it are issued into "foreign". The authority file
  // is then replaced by the platform's, so the simulator still accepts the client certificate.
  ASSERT_TRUE(IssueServerCert(foreign, foreign / "ca.crt", foreign / "ca.key",
                              "DNS:localhost,IP:127.0.0.1"));
  fs::copy_file(PlatformCertDir() / "ca.crt", foreign / "ca.crt",
                fs::copy_options::overwrite_existing);
  PlatformSimProcess& stranger = StartSim(Scenario(), foreign);

  ExpectFailureLines(RunShapes(*client_, "localhost", stranger.port()),
                     "unable to get local issuer certificate");
  // The handshake failed before any request, so nothing was recorded.
  EXPECT_TRUE(stranger.Records().empty());
}

TEST_F(HttpsClientFailureTest, ServerCertificateForAnotherName) {
  const fs::path other = dir_ / "other-name";
  // Issued by the platform authority but for "platform.example" only, while the client connects to
  // "localhost".
  ASSERT_TRUE(IssueServerCert(other, PlatformCertDir() / "ca.crt", PlatformCertDir() / "ca.key",
                              "DNS:platform.example"));
  // The simulator trusts the platform authority, so the client certificate is accepted and only
  // the name check fails.
  fs::copy_file(PlatformCertDir() / "ca.crt", other / "ca.crt");
  PlatformSimProcess& misnamed = StartSim(Scenario(), other);

  ExpectFailureLines(RunShapes(*client_, "localhost", misnamed.port()),
                     "no alternative certificate subject name matches");
  EXPECT_TRUE(misnamed.Records().empty());
}

TEST_F(HttpsClientFailureTest, ServerThatNeverAnswersHitsTheRequestTimeout) {
  ClientConfig config = Config(sim_->port());
  // An 800 ms whole-request limit against a simulator that delays its answers by 30 s.
  config.request_timeout = std::chrono::milliseconds(800);
  HttpsClient client(config);
  // The SetUp simulator is replaced by a scripted one; the client takes the port at each call, so
  // it reaches the new simulator.
  sims_.clear();
  sim_ = &StartSim(Scenario({{"force_code",
                              {{"/checkRpaClientVersion", {{"delay_ms", 30000}}},
                               {"/rpaLogin", {{"delay_ms", 30000}}}}}}));
  ExpectFailureLines(
      RunShapes(client, "localhost", sim_->port(), "/checkRpaClientVersion", "slow.pdf"),
      "timed out");
  EXPECT_EQ(sim_->Records().size(), 3u);  // each request did arrive
}

TEST_F(HttpsClientFailureTest, ServerThatClosesWithoutAnswer) {
  sims_.clear();
  // Both paths close without answering, and the upload uses "gone.pdf" to meet the same outcome.
  sim_ = &StartSim(Scenario({{"force_code",
                              {{"/checkRpaClientVersion", {{"no_answer", true}}},
                               {"/rpaLogin", {{"no_answer", true}}}}}}));
  ExpectFailureLines(
      RunShapes(*client_, "localhost", sim_->port(), "/checkRpaClientVersion", "gone.pdf"),
      "Empty reply from server");
}

TEST_F(HttpsClientFailureTest, MissingUploadFileSendsNothing) {
  const size_t log_before = LogText().size();
  // The file does not exist, so the body cannot be laid out and no request is made.
  ResponsePack pack = Upload("files", (dir_ / "absent.pdf").string());

  EXPECT_EQ(pack.Code, 500);
  EXPECT_EQ(pack.Data, "");
  // The open error with its system text, behind the upload prefix.
  EXPECT_THAT(LogText().substr(log_before),
              HasSubstr("https send file (post form-data) error: open " +
                        (dir_ / "absent.pdf").string() + ": No such file or directory"));
  EXPECT_TRUE(sim_->Records().empty());
}

TEST_F(HttpsClientFailureTest, HeaderThatCouldSplitTheRequestSendsNothing) {
  // A CR LF in a value or a blank in a name could split the header block; both requests must be
  // refused before anything is sent.
  const HeaderMap bad_value = {{"client_version", {"1.1.0\r\nX-Injected: 1"}}};
  const HeaderMap bad_name = {{"bad name", {"1"}}};
  ::testing::internal::CaptureStdout();
  ResponsePack get = client_->Get("localhost", sim_->port(), "/checkRpaClientVersion", bad_value);
  // Only the Get is captured: its error goes to standard output, while the PostForm error goes to
  // the log.
  std::string out = ::testing::internal::GetCapturedStdout();
  ResponsePack post = client_->PostForm("localhost", sim_->port(), "/rpaLogin", bad_name, {});

  EXPECT_EQ(get.Code, 500);
  EXPECT_EQ(post.Code, 500);
  EXPECT_THAT(out, HasSubstr("http get error: "));
  // The message uses the canonical name; the bad name keeps its own spelling because
  // CanonicalHeaderKey leaves non-tokens unchanged.
  EXPECT_THAT(out, HasSubstr("invalid header field value for \"Client_version\""));
  EXPECT_THAT(LogText(), HasSubstr("https post error: "));
  EXPECT_THAT(LogText(), HasSubstr("invalid header field name \"bad name\""));
  // Neither request reached the simulator.
  EXPECT_TRUE(sim_->Records().empty());
}

TEST_F(HttpsClientFailureTest, ErrorLinesMaskSecretsInTheUrl) {
  int port;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    // A closed port, so the first Get fails at connect and prints its URL.
    port = acceptor.local_endpoint().port();
  }
  ::testing::internal::CaptureStdout();
  client_->Get("127.0.0.1", port, "/q?page=1&token=tok-123&sig=s-9", {});
  // A blank in the path makes the URL unparsable; the error alone is printed, and its values must
  // still be masked.
  client_->Get("127.0.0.1", port, "/bad path?ticket=t-77", {});
  std::string out = ::testing::internal::GetCapturedStdout();

  // The token and sig values appear as "******", while page keeps its value.
  EXPECT_THAT(out, HasSubstr("page=1&token=******&sig=******"));
  EXPECT_THAT(out, HasSubstr("parse \"https://127.0.0.1:"));  // cannot be built: error alone
  EXPECT_THAT(out, Not(HasSubstr("tok-123")));
  EXPECT_THAT(out, Not(HasSubstr("s-9")));
  EXPECT_THAT(out, Not(HasSubstr("t-77")));
}

}  // namespace
}  // namespace tally::http
