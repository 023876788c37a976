// App's forwarding operations against an in-test local API: a real mutual-TLS server (the
// service's own HTTPS server) that records what reached it.
#include "desktop/app/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>

#include "common/read_file.h"
#include "desktop/app/bound_operations.h"
#include "service/http/server.h"

namespace tally::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Root of the test certificate tree. "localhost" holds the server's pair and the authority whose
// ca.crt the server trusts for clients; "cert" is the client material a Rig's settings point at.
const fs::path g_certs = TALLY_TEST_CERTS;  // scripts/provision-certs, made at build time

// fs::create_directory returns false when the name already exists, so a random suffix that
// collides just draws again; any other failure throws.
fs::path TempDir(const std::string& prefix) {
  std::random_device rd;
  for (;;) {
    fs::path dir = fs::temp_directory_path() / (prefix + "-" + std::to_string(rd()));
    if (fs::create_directory(dir)) return dir;
  }
}

// Read goes through operator[], so an unknown or forgotten account answers empty text (and gains
// an empty entry); ReadPassword after ForgetPassword relies on this.
class FakeSecrets : public platform::SecretStore {
 public:
  Status Store(const std::string& a, const std::string& s) override {
    stored[a] = s;
    return Ok();
  }
  Result<std::string> Read(const std::string& a) override { return stored[a]; }
  Status Forget(const std::string& a) override {
    stored.erase(a);
    return Ok();
  }
  std::map<std::string, std::string> stored;
};

// Records every start folder and title it is asked with, and answers whatever `answer` holds: a
// path, empty text for a cancel, or an error.
class FakePicker : public FolderPicker {
 public:
  Result<std::string> Pick(const fs::path& start, const std::string& title) override {
    starts.push_back(start);
    titles.push_back(title);
    return answer;
  }
  Result<std::string> answer = std::string();
  std::vector<fs::path> starts;
  std::vector<std::string> titles;
};

// Keeps id, title and body of each notification in the order they were sent.
class FakeNotifier : public DesktopNotifier {
 public:
  void Notify(const std::string& id, const std::string& title, const std::string& body) override {
    sent.push_back({id, title, body});
  }
  std::vector<std::vector<std::string>> sent;
};

// The local API as the desktop program meets it: mutual TLS with the installation's authority.
class RecordingService {
 public:
  // The server's pair can be swapped for one the client must refuse, while client_ca_pem stays the
  // localhost authority, so every accepted connection is mutual TLS.
  explicit RecordingService(const fs::path& server_dir = g_certs / "localhost",
                            const std::string& cert = "server.pem",
                            const std::string& key = "server.key") {
    httpd::TlsMaterial material;
    material.cert_chain_pem = ReadWholeFile(server_dir / cert).value();
    material.key_pem = ReadWholeFile(server_dir / key).value();
    material.client_ca_pem = ReadWholeFile(g_certs / "localhost/ca.crt").value();
    server_ = std::make_unique<httpd::HttpsServer>(
        httpd::ServerOptions{}, material,
        [this](httpd::HttpRequest& req, httpd::HttpResponse& res) {
          // The handler runs on pool threads while the test reads seen(), so both sides take mu_;
          // each request is copied in full before the current status and body are answered.
          std::lock_guard<std::mutex> lock(mu_);
          seen_.push_back(req);
          res.status = status_;
          res.body = body_;
        },
        pool_, limiter_);
    // Waiting until the server listens keeps the first call from racing the start and failing as
    // unreachable.
    server_->Start();
    EXPECT_TRUE(server_->WaitUntilListening());
  }

  int port() const { return server_->port(); }
  // Affects only requests that arrive after it returns.
  void Answer(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // A copy is returned so the caller can inspect it while the handler keeps appending.
  std::vector<httpd::HttpRequest> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  // pool_, limiter_ and mu_ are declared before server_, so server_ is destroyed first and stops
  // before anything its handler or its loop uses goes away.
  ThreadPool pool_{httpd::HandlerPoolOptions()};
  httpd::IPRateLimiter limiter_{1000, 1000};
  std::mutex mu_;
  std::vector<httpd::HttpRequest> seen_;
  int status_ = 200;
  // The default answer is a success envelope, so tests that only look at the request need not call
  // Answer.
  std::string body_ = R"({"code":200,"msg":"成功","requestid":"x","data":null})";
  std::unique_ptr<httpd::HttpsServer> server_;
};

// Only the port and the client material folder are set; every other setting keeps its default.
DesktopSettings SettingsFor(int port, const fs::path& cert_dir = g_certs / "cert") {
  DesktopSettings s;
  s.service_port = port;
  s.cert_dir = cert_dir.string();
  return s;
}

// Member order matters: client is built from settings, and app keeps references to client,
// settings, secrets, picker and notifier, all declared above it.
struct Rig {
  explicit Rig(int port, const fs::path& cert_dir = g_certs / "cert")
      : settings(SettingsFor(port, cert_dir)),
        client(LocalServiceClientConfig(settings)),
        app(client, settings, secrets, picker, notifier) {}
  DesktopSettings settings;
  http::HttpsClient client;
  FakeSecrets secrets;
  FakePicker picker;
  FakeNotifier notifier;
  App app;
};

// Runs a page call the way the window does: decode, then run.
Result<std::string> CallFromPage(App& app, std::string_view name, const std::string& args) {
  // A refused argument list comes back here before any task exists, so nothing reaches the
  // service; otherwise the task's result is the page's reply text.
  Result<BoundTask> task = PrepareCall(app, name, nlohmann::json::parse(args));
  if (!task) return task.error();
  return (*task)();
}

TEST(ForwardingTest, EachOperationSendsItsExactRequest) {
  RecordingService service;
  Rig rig(service.port());
  struct Case {
    std::string op, args, method, target, content_type, body;
  };
  // RpaLogin's form body is percent-encoded: "138 0000&x" becomes "138+0000%26x" and "p@ss=1"
  // becomes "p%40ss%3D1". QueryUploadFiles sends page and page_size before zip_id, whatever the
  // argument order. SetFolders drops the unknown "extra" member and fills a missing name and
  // user_id with "" and 0.
  const std::vector<Case> cases = {
      {"RpaLogin", R"(["", "138 0000&x", "p@ss=1"])", "POST", "/rpaLogin",
       "application/x-www-form-urlencoded", "name=138+0000%26x&password=p%40ss%3D1"},
      {"QueryUserSettings", R"(["tok"])", "GET", "/queryUserSettings", "", ""},
      {"GetFolders", R"(["tok"])", "GET", "/getFolders", "", ""},
      {"IsWatching", R"(["tok"])", "GET", "/isWatching", "", ""},
      {"StartWatching", R"(["tok"])", "GET", "/startWatching", "", ""},
      {"StopWatching", R"(["tok"])", "GET", "/stopWatching", "", ""},
      {"CheckAppVersion", R"(["tok"])", "GET", "/checkAppVersion", "", ""},
      {"QueryZipFilesNumber", R"(["tok"])", "GET", "/queryZipFilesNumber", "", ""},
      {"QueryZipFiles", R"(["tok", 1, 10])", "GET", "/queryZipFiles?page=1&page_size=10", "", ""},
      {"QueryUploadFiles", R"(["tok", 7, 2, 30])", "GET",
       "/queryUploadFiles?page=2&page_size=30&zip_id=7", "", ""},
      {"RetryFailedFiles", R"(["tok", 7])", "POST", "/retryFailedFiles",
       "application/x-www-form-urlencoded", "zip_id=7"},
      {"SetFolders",
       R"(["tok", [{"name":"","user_id":10001,"company_id":501,"watch_folders":[],"extra":1}]])",
       "POST", "/setFolders", "application/json;charset=UTF-8",
       R"([{"name":"","user_id":10001,"company_id":501,"watch_folders":[]}])"},
      {"SetFolders", R"(["tok", [{"company_id":5,"watch_folders":["/srv/a","/srv/b"]}]])", "POST",
       "/setFolders", "application/json;charset=UTF-8",
       R"([{"name":"","user_id":0,"company_id":5,"watch_folders":["/srv/a","/srv/b"]}])"},
  };
  // All cases share one rig and one service, so seen().back() is the request this case's call
  // produced.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + c.args);
    Result<std::string> answer = CallFromPage(rig.app, c.op, c.args);
    ASSERT_TRUE(answer) << answer.error().message;
    // The envelope itself, not its text inside another JSON text.
    EXPECT_EQ(*answer, R"({"value":{"code":200,"msg":"成功","requestid":"x","data":null}})");
    std::vector<httpd::HttpRequest> seen = service.seen();
    ASSERT_FALSE(seen.empty());
    const httpd::HttpRequest& got = seen.back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, c.target);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.headers.Get("Content-Type"), c.content_type);
    ASSERT_TRUE(got.headers.Has("token"));  // also when empty
    // The header carries the first argument unchanged, which for RpaLogin is the empty token.
    EXPECT_EQ(got.headers.Get("token"), nlohmann::json::parse(c.args)[0].get<std::string>());
  }
}

// What the page's promise settles with for each answer of the service: the envelope when it is
// HTTP 200 with a JSON object, else a failure of its kind with the status.
TEST(ForwardingTest, EveryAnswerSettlesThePagesPromiseByItsKind) {
  RecordingService service;
  Rig rig(service.port());
  struct Case {
    int status;
    std::string body, reply;
  };
  // A 200 answer that is not one JSON object is reported with kind "malformed" and status 200.
  const std::string no_object =
      R"({"error":{"kind":"malformed","status":200,"message":"App.GetFolders: the service's )"
      R"(answer is not a JSON object"}})";
  // The body is spliced into the reply as written, so the first case's trailing newline ends up
  // just before the closing brace. The service's code 20102 is not an HTTP failure: only the HTTP
  // status decides success. Empty, non-JSON, array, string, trailing-text and truncated bodies all
  // give no_object.
  const std::vector<Case> cases = {
      {200, "{\"code\":20102,\"msg\":\"用户未登录\"}\n",
       "{\"value\":{\"code\":20102,\"msg\":\"用户未登录\"}\n}"},
      // Numbers, escapes and member order reach the page as the service wrote them.
      {200, R"( {"b":1.50,"a":"\u0026","data":[9007199254740993]} )",
       R"({"value": {"b":1.50,"a":"\u0026","data":[9007199254740993]} })"},
      // A byte that is not UTF-8 becomes U+FFFD, as it did in the page's text.
      {200, "{\"msg\":\"a\xff\"}", "{\"value\":{\"msg\":\"a\xEF\xBF\xBD\"}}"},
      {405, "Method Not Allowed\n",
       R"({"error":{"kind":"status","status":405,"message":"App.GetFolders: the service )"
       R"(answered HTTP status 405"}})"},
      {500, "",
       R"({"error":{"kind":"status","status":500,"message":"App.GetFolders: the )"
       R"(service answered HTTP status 500"}})"},
      {200, "", no_object},
      {200, "not json", no_object},
      {200, "[1,2]", no_object},
      {200, R"("text")", no_object},
      {200, R"({"code":200} trailing)", no_object},
      {200, R"({"code":200,"msg":"ok")", no_object},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    // The next GetFolders call gets this status and body.
    service.Answer(c.status, c.body);
    Result<std::string> reply = CallFromPage(rig.app, "GetFolders", R"(["tok"])");
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(*reply, c.reply);
  }
}

// A server certificate that the client must refuse, issued into `dir`.
fs::path IssueServerCert(const fs::path& dir, bool own_authority, const std::string& san) {
  // Each refused case gets its own subfolder, so the key, request and serial files of the two
  // certificates never mix.
  fs::create_directories(dir);
  std::string ca = (g_certs / "localhost/ca.crt").string();
  std::string ca_key = (g_certs / "localhost/ca.key").string();
  std::string script;
  // Without its own authority, a fresh self-signed authority is made in `dir`. The server
  // certificate it signs carries the right names but chains to an issuer the client does not
  // trust.
  if (!own_authority) {
    ca = (dir / "foreign-ca.crt").string();
    ca_key = (dir / "foreign-ca.key").string();
    script += "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + ca_key + " -out " + ca +
              " -days 2 -subj /CN=localhost -addext basicConstraints=critical,CA:TRUE "
              "-addext keyUsage=critical,keyCertSign,cRLSign && ";
  }
  const fs::path d = dir;
  // The extension file gives the server certificate its subjectAltName. With the localhost
  // authority and "DNS:other.example", the chain is trusted but the name does not match localhost.
  script +=
      "printf 'basicConstraints=critical,CA:FALSE\\nextendedKeyUsage=serverAuth\\n"
      "subjectAltName=" +
      san + "\\n' > " + (d / "ext.cnf").string() +
      " && openssl req -newkey rsa:2048 -nodes -keyout " + (d / "server.key").string() + " -out " +
      (d / "req.csr").string() + " -subj /CN=server" + " && openssl x509 -req -in " +
      (d / "req.csr").string() + " -CA " + ca + " -CAkey " + ca_key +
      " -CAcreateserial -CAserial " + (d / "ca.srl").string() + " -days 2 -extfile " +
      (d / "ext.cnf").string() + " -out " + (d / "server.pem").string() + " >/dev/null 2>&1";
  // The script runs through the shell and needs openssl on the path; its own output is discarded,
  // so a failure shows only the script text.
  EXPECT_EQ(std::system(script.c_str()), 0) << script;
  return dir;
}

TEST(ForwardingTest, NoAnswerGivesCode500AndSendsNothing) {
  const fs::path dir = TempDir("velmora-refused");
  struct Case {
    std::string name;
    fs::path server_dir;  // empty: nothing listens
  };
  // Three ways to get no answer: an untrusted issuer, a mismatched name, and a port where nothing
  // listens.
  const std::vector<Case> cases = {
      {"foreign authority", IssueServerCert(dir / "foreign", false, "DNS:localhost,IP:127.0.0.1")},
      {"wrong name", IssueServerCert(dir / "other-name", true, "DNS:other.example")},
      {"service stopped", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<RecordingService> service;
    int port = 0;
    if (c.server_dir.empty()) {
      // probe lives only inside this block, so its server is gone again before the Rig connects to
      // its port.
      auto probe = std::make_unique<RecordingService>();
      port = probe->port();  // a port that was just free and is closed again
    } else {
      service = std::make_unique<RecordingService>(c.server_dir);
      port = service->port();
    }
    Rig rig(port);
    // The client writes its failure reasons to standard output; capturing it lets the test check
    // that a reason was written.
    testing::internal::CaptureStdout();
    Result<std::string> answer = CallFromPage(
        rig.app, "SetFolders", R"(["tok", [{"company_id":5,"watch_folders":["/srv/a"]}]])");
    std::string out = testing::internal::GetCapturedStdout();
    // The call itself succeeds; the failure travels inside the reply text as an "unreachable"
    // error with status 500.
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer,
              R"({"error":{"kind":"unreachable","status":500,"message":"App.SetFolders: the )"
              R"(service could not be reached"}})");
    EXPECT_FALSE(out.empty());  // the reason is written for diagnosis
    // For the two certificate cases the handshake fails, so the handler never sees a request.
    if (service) EXPECT_TRUE(service->seen().empty());
  }
  fs::remove_all(dir);
}

TEST(ForwardingTest, DiagnosticsGoToStandardOutputWithTheirPrefixes) {
  auto probe = std::make_unique<RecordingService>();
  const int port = probe->port();
  // Destroying the probe closes its port, so each call below fails to connect and writes its
  // diagnostics.
  probe.reset();  // nothing listens there now
  Rig rig(port);
  const std::string base = "https://localhost:" + std::to_string(port);
  struct Case {
    std::function<void()> call;
    std::vector<std::string> lines;  // each starts the line of the same index
  };
  // Each request path writes its own prefixes, down to the spacing around "=", and a query's full
  // URL appears in its first line.
  const std::vector<Case> cases = {
      {[&] { rig.app.GetFolders("t"); }, {"http get error: "}},
      {[&] { rig.app.QueryZipFiles("t", 1, 10); },
       {"client get = " + base + "/queryZipFiles?page=1&page_size=10", "https get error: "}},
      {[&] { rig.app.RpaLogin("", "a", "secret-pw"); },
       {"client post =" + base + "/rpaLogin", "https post error: "}},
      {[&] { rig.app.SetFolders("t", {}); }, {"Post \"" + base + "/setFolders\""}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    testing::internal::CaptureStdout();
    cases[i].call();
    std::string out = testing::internal::GetCapturedStdout();
    // The password given to RpaLogin must not appear in any diagnostic.
    EXPECT_THAT(out, testing::Not(HasSubstr("secret-pw")));
    std::istringstream lines(out);
    // Expected prefixes are matched against successive lines from the top; any further lines go
    // unchecked.
    for (const std::string& prefix : cases[i].lines) {
      std::string line;
      ASSERT_TRUE(std::getline(lines, line)) << out;
      EXPECT_THAT(line, StartsWith(prefix));
    }
  }
}

TEST(ForwardingTest, MissingMaterialSendsNothingAndARepairedOneIsUsedByTheNextCall) {
  RecordingService service;
  // A new empty directory stands for client material that is missing.
  const fs::path dir = TempDir("velmora-cert");
  Rig rig(service.port(), dir);
  testing::internal::CaptureStdout();
  // With no readable material, the call fails before connecting: Code 500, Arrived false, and
  // nothing reaches the service.
  ResponsePack first = rig.app.IsWatching("t");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(first.Code, 500);
  EXPECT_FALSE(first.Arrived);
  EXPECT_THAT(out, StartsWith("ReadFile err: "));
  EXPECT_TRUE(service.seen().empty());

  // The material is copied into the same folder the client was configured with; no new client is
  // built.
  fs::copy(g_certs / "cert", dir,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  ResponsePack second = rig.app.IsWatching("t");
  EXPECT_EQ(second.Code, 200);
  EXPECT_TRUE(second.Arrived);
  EXPECT_EQ(service.seen().size(), 1u);
  // Across both calls only one transport was built, the one the second call used.
  EXPECT_EQ(rig.client.transports_built(), 1);
  fs::remove_all(dir);
}

TEST(BoundCallTest, ArgumentsThatDoNotFitAreRefusedBeforeAnythingRuns) {
  RecordingService service;
  Rig rig(service.port());
  struct Case {
    std::string op, args, error;
  };
  // "2" fails the kind check. 1.5 passes the kind check, because any number does, and is refused
  // by the decoder with the same prefix. For SetFolders records with a wrong member type, only the
  // prefix is compared, because the decoder supplies the rest. "startup" is a public App method
  // but not in the table, so it is refused like any unknown name.
  const std::vector<Case> cases = {
      {"QueryZipFiles", R"(["tok", "2", 30])",
       "App.QueryZipFiles: argument 2 (page) must be an integer"},
      {"QueryZipFiles", R"(["tok", 1.5, 30])",
       "App.QueryZipFiles: argument 2 (page) must be an integer"},
      {"QueryUploadFiles", R"(["tok", 1, 1])",
       "App.QueryUploadFiles: expects 4 argument(s), got 3"},
      {"GetFolders", R"([])", "App.GetFolders: expects 1 argument(s), got 0"},
      {"GetFolders", R"([null])", "App.GetFolders: argument 1 (token) must be a string"},
      {"IsWatching", R"([7])", "App.IsWatching: argument 1 (token) must be a string"},
      {"SetFolders", R"(["tok", [{"company_id":"5"}]])", "App.SetFolders: argument 2 (folders)"},
      {"SetFolders", R"(["tok", {"company_id":5}])",
       "App.SetFolders: argument 2 (folders) must be a list"},
      {"SetFolders", R"(["tok", [{"watch_folders":"/srv"}]])",
       "App.SetFolders: argument 2 (folders)"},
      {"AppLaunched", R"([1])", "App.AppLaunched: expects 0 argument(s), got 1"},
      {"startup", R"([])", "App has no operation startup"},
      {"eval", R"(["1"])", "App has no operation eval"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + c.args);
    Result<BoundTask> task = PrepareCall(rig.app, c.op, nlohmann::json::parse(c.args));
    ASSERT_FALSE(task);
    EXPECT_THAT(task.error().message, StartsWith(c.error));
  }
  // Every case was refused while it was being prepared, so no request ever went out.
  EXPECT_TRUE(service.seen().empty());
}

TEST(BoundCallTest, InProcessOperations) {
  // Port 1 is never contacted: this test uses only the in-process operations.
  Rig rig(1);
  const fs::path runtime = TempDir("velmora-runtime");
  // Both variables point at the temporary directory, so what the program resolves from them stays
  // inside it. The picker's start for an empty folder is this HOME.
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  setenv("HOME", runtime.c_str(), 1);
  std::ostringstream out, err;
  // nullopt means the process goes on running. Of the two -t options the later one, "--t=last", is
  // the one GetAppToken answers.
  ASSERT_FALSE(rig.app.startup("velmora", {"-t", "first", "--t=last"}, out, err));
  EXPECT_EQ(CallFromPage(rig.app, "AppLaunched", "[]").value(), R"({"value":false})");
  EXPECT_EQ(CallFromPage(rig.app, "GetAppToken", "[]").value(), R"({"value":"last"})");

  // A second program of the same user finds the lock taken.
  Rig second(1);
  std::ostringstream out2;
  // A second instance does not end the process: it writes its message, answers AppLaunched true,
  // and has no token because neither the command line nor a handed-over token gave one.
  ASSERT_FALSE(second.app.startup("velmora", {}, out2, err));
  EXPECT_EQ(out2.str(), "Velmoro机器人已经运行了\n");
  EXPECT_EQ(CallFromPage(second.app, "AppLaunched", "[]").value(), R"({"value":true})");
  EXPECT_EQ(CallFromPage(second.app, "GetAppToken", "[]").value(), R"({"value":""})");
  second.app.shutdown(out2);  // holds nothing, releases nothing
  EXPECT_EQ(out2.str(), "Velmoro机器人已经运行了\n");

  // Only the holder of the lock writes the release message. Once it has, a third startup takes the
  // lock and answers AppLaunched false.
  rig.app.shutdown(out);
  EXPECT_EQ(out.str(), "释放系统标识符\n");
  Rig third(1);
  ASSERT_FALSE(third.app.startup("velmora", {}, out2, err));
  EXPECT_EQ(CallFromPage(third.app, "AppLaunched", "[]").value(), R"({"value":false})");
  third.app.shutdown(out2);

  // The token the launcher hands over outside the command line; -t, given by hand, wins.
  struct Case {
    std::vector<std::string> args;
    const char* token;
  } cases[] = {{{}, R"({"value":"handed"})"},
               {{"-t", "typed"}, R"({"value":"typed"})"},
               {{"-t="}, R"({"value":"handed"})"}};
  for (const Case& c : cases) {
    // A fresh Rig per case, with shutdown at the end, frees the lock before the next case's
    // startup.
    Rig launched(1);
    launched.app.set_handed_over_token("handed");
    ASSERT_FALSE(launched.app.startup("velmora", c.args, out2, err));
    EXPECT_EQ(CallFromPage(launched.app, "GetAppToken", "[]").value(), c.token);
    launched.app.shutdown(out2);
  }

  // The folder picker: the start folder, the home folder for none, a missing one refused.
  const std::string gone = (runtime / "gone").string();
  rig.picker.answer = std::string("/srv/chosen");
  EXPECT_EQ(rig.app.SelectDirectory(runtime.string()), "/srv/chosen");
  EXPECT_EQ(rig.app.SelectDirectory(""), "/srv/chosen");
  // A missing start folder is refused before the picker opens. The picker is called from four
  // places, not five, so starts holds four entries; the empty start resolves to the HOME set
  // above.
  EXPECT_EQ(rig.app.SelectDirectory(gone), "err default directory '" + gone + "' does not exist!");
  rig.picker.answer = std::string();
  EXPECT_EQ(rig.app.SelectDirectory(""), "");  // cancelled
  // A picker error comes back as "err ", its message and "!".
  rig.picker.answer = MakeError("no display");
  EXPECT_EQ(rig.app.SelectDirectory(""), "err no display!");
  EXPECT_EQ(rig.picker.starts, (std::vector<fs::path>{runtime, runtime, runtime, runtime}));
  EXPECT_EQ(rig.picker.titles.front(), "选择文件夹");

  // Settings and the remembered password.
  EXPECT_THAT(
      CallFromPage(rig.app, "GetAppSettings", "[]").value(),
      AllOf(StartsWith(R"({"value":{"login_url":)"), HasSubstr(R"("hotline":"400-820-0000"}})")));
  EXPECT_EQ(CallFromPage(rig.app, "StorePassword", R"(["13800000000", "pw"])").value(),
            R"({"value":""})");
  EXPECT_EQ(CallFromPage(rig.app, "ReadPassword", R"(["13800000000"])").value(),
            R"({"value":"pw"})");
  EXPECT_EQ(CallFromPage(rig.app, "ForgetPassword", R"(["13800000000"])").value(),
            R"({"value":""})");
  // The fake answers empty text for a forgotten account, so the page sees no remembered password.
  EXPECT_EQ(CallFromPage(rig.app, "ReadPassword", R"(["13800000000"])").value(), R"({"value":""})");
  fs::remove_all(runtime);
}

TEST(BoundCallTest, FailuresAreNotifiedOncePerArchive) {
  Rig rig(1);
  struct Case {
    const char* args;
    const char* answer;
  };
  // The archive counts as notified only when a notification was sent. Archive 8 with 0 failures
  // sends nothing and leaves 8 free, so its later call with 1 failure notifies. A repeat of
  // archive 7 with a different count still sends nothing.
  const Case cases[] = {
      {R"([7, "发票.zip", 2])", R"({"value":true})"},
      {R"([7, "发票.zip", 3])", R"({"value":false})"},  // the same archive again: nothing more
      {R"([8, "其他.zip", 0])", R"({"value":false})"},  // no failure: nothing
      {R"([8, "其他.zip", 1])", R"({"value":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(CallFromPage(rig.app, "NotifyFailures", c.args).value(), c.answer);
  }
  // The id is "upload-failures-" followed by the archive's number; the body comes from
  // FailuresNotificationBody.
  EXPECT_EQ(rig.notifier.sent,
            (std::vector<std::vector<std::string>>{
                {"upload-failures-7", "文件上传失败", "发票.zip：2个文件上传失败"},
                {"upload-failures-8", "文件上传失败", "其他.zip：1个文件上传失败"}}));
}

}  // namespace
}  // namespace tally::desktop
