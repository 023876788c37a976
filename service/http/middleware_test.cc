/*
 * Drives a launcher-like route table through Router::Serve with the logging, rate-limit and
 * cross-origin wrappers, and checks both the answers and the log file's lines. Every test runs
 * twice, once with the wrappers as the router's gate and once around each handler, and expects the
 * same answers and lines either way. SetUp gives each test a fresh log file and router, Serve
 * builds a request the way a server fills one, and Lines strips the log prefix. The limiter's
 * clock stands still, so tokens only drain.
 */
#include "service/http/middleware.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "common/log.h"
#include "service/http/router.h"

namespace tally::httpd {
namespace {

namespace fs = std::filesystem;

// Routes requests through the launcher-like table with Middleware, the log going to a file of
// the test's own; the parameter: installed as the router's gate (RequestGate, as a server that
// routes on the strand has it) rather than around each handler (Use).
class MiddlewareTest : public ::testing::TestWithParam<bool> {
 protected:
  // Canonical origins, as the Cors wrappers compare them.
  inline static const std::vector<std::string> kAllowed = {"https://page.example",
                                                           "http://127.0.0.1:8080"};

  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // A parameterized test's name holds '/', which would otherwise name a subdirectory of the
    // temporary directory.
    std::replace(name.begin(), name.end(), '/', '-');  // a parameterized test's name
    log_path_ =
        fs::temp_directory_path() /
        ("http-middleware-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         "-" + name + ".log");
    // A leftover file would add lines that Lines would then count.
    fs::remove(log_path_);
    ASSERT_TRUE(Log::Get().OpenFile(log_path_.string()));
    // /isWatching takes any method without a cross-origin check. The other two pass Cors, and the
    // third, GET only, has a {ticket} variable that the logs mask.
    router_ = std::make_unique<Router>(std::vector<Route>{
        {"/isWatching", {}, Counting()},
        {"/isAppInstalled", {}, Cors(kAllowed, Counting())},
        {"/launchRpaApp/{ticket}", {"GET"}, Cors(kAllowed, Counting())},
    });
    if (GetParam()) {
      router_->SetGate(RequestGate(limiter_));
    } else {
      // Use wraps each stored handler, the Cors ones included, so Middleware runs outside Cors.
      router_->Use([this](Handler next) { return Middleware(limiter_, std::move(next)); });
    }
  }

  void TearDown() override { fs::remove(log_path_); }

  // handled_ counts only the calls that reach the innermost handler.
  Handler Counting() {
    return [this](const HttpRequest&, HttpResponse& res) {
      ++handled_;
      res.body = "ok";
    };
  }

  // Path and raw query come from ParseTarget, as a server fills them; the default origin is the
  // first allowed one.
  HttpResponse Serve(const std::string& method, const std::string& target,
                     const std::string& remote = "127.0.0.1:50000",
                     const char* origin = "https://page.example") {
    HttpRequest req;
    req.method = method;
    req.target = target;
    auto t = ParseTarget(target);
    req.path = t->path;
    req.raw_query = t->raw_query;
    req.remote_addr = remote;
    if (origin) req.headers.Add("origin", origin);
    HttpResponse res;
    // Runs both routing steps on this thread, so the gate's hooks and the handler have all
    // finished before it returns.
    router_->Serve(req, res);
    return res;
  }

  // The log's messages, without the date and source prefix.
  std::vector<std::string> Lines() {
    std::ifstream in(log_path_);
    std::vector<std::string> out;
    std::string line;
    // Strips a leading date, time and "file:line: " source tag.
    static const std::regex prefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [\w.]+:\d+: )");
    while (std::getline(in, line)) out.push_back(std::regex_replace(line, prefix, ""));
    return out;
  }

  fs::path log_path_;
  // A clock that stands still: a burst's tokens do not come back while the test runs.
  IPRateLimiter limiter_{5, 10,
                         [] { return TokenBucket::Clock::time_point() + std::chrono::hours(1); }};
  std::unique_ptr<Router> router_;
  int handled_ = 0;
};

TEST_P(MiddlewareTest, LogsTheTargetAndTheDurationOfEachRequest) {
  Serve("GET", "/isWatching?page=2");
  auto lines = Lines();
  // One line for the target at entry and one for the time taken.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "/isWatching?page=2");
  // The duration's number and unit vary, so only their form is matched.
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(GET /isWatching [0-9.]+(ns|µs|ms|s))")))
      << lines[1];
}

TEST_P(MiddlewareTest, MasksSecretsInBothLines) {
  // Secret query names match whatever their case (Password), and a value such as "ticket" under a
  // plain name stays. The {ticket} variable is masked even when percent-encoded, and a=%20 stays
  // as the client wrote it.
  struct Case {
    const char* target;
    const char* request_line;
    const char* duration_prefix;
  } cases[] = {
      {"/isWatching?token=abc&page=1&Password=p&passwd=q&sig=s&signature=t&x=ticket",
       "/isWatching?token=******&page=1&Password=******&passwd=******&sig=******&"
       "signature=******&x=ticket",
       "GET /isWatching "},
      {"/launchRpaApp/TICKET123", "/launchRpaApp/******", "GET /launchRpaApp/****** "},
      {"/launchRpaApp/TICKET%20123?ticket=T2&a=%20", "/launchRpaApp/******?ticket=******&a=%20",
       "GET /launchRpaApp/****** "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Each case reopens a fresh log so Lines sees its lines alone.
    fs::remove(log_path_);
    ASSERT_TRUE(Log::Get().OpenFile(log_path_.string()));
    Serve("GET", c.target);
    std::string all;
    for (const auto& l : Lines()) all += l + "\n";
    EXPECT_EQ(all.find("TICKET"), std::string::npos) << all;
    EXPECT_EQ(all.find("T2"), std::string::npos) << all;
    auto lines = Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), c.request_line);
    // rfind with position 0 is a starts-with test.
    EXPECT_EQ(lines.back().rfind(c.duration_prefix, 0), 0u) << lines.back();
  }
}

TEST_P(MiddlewareTest, TheEleventhRequestOfABurstGets429WithoutTheHandler) {
  // A burst of 10 at the default address; the stopped clock gives nothing back.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Serve("GET", "/isWatching").status, 200) << i;
  HttpResponse refused = Serve("GET", "/isWatching");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "Too Many Requests\n");
  // The 429 answer comes from WriteTextError, with its plain-text type and nosniff header.
  EXPECT_EQ(refused.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(refused.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(handled_, 10);
  EXPECT_EQ(Lines().size(), 22u);  // two lines each, the refused one included
  // Another connection has a bucket of its own.
  EXPECT_EQ(Serve("GET", "/isWatching", "127.0.0.1:50001").status, 200);
  // Requests outside the routes take no token.
  for (int i = 0; i < 20; ++i) Serve("GET", "/missing");
  // An address not used before, so its bucket starts full.
  EXPECT_EQ(Serve("GET", "/isWatching", "127.0.0.1:50002").status, 200);
}

TEST_P(MiddlewareTest, CorsAnswersOptionsItselfAndDecoratesEveryAnswer) {
  HttpResponse preflight = Serve("OPTIONS", "/isAppInstalled");
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.body, "");
  EXPECT_EQ(handled_, 0);
  const std::pair<const char*, const char*> expected[] = {
      {"Access-Control-Allow-Origin", "https://page.example"},
      {"Access-Control-Allow-Headers",
       "Origin,X-Requested-With,X-Extra-Header,Content-Type,Accept,AccessToken,X-CSRF-Token,"
       "Authorization,Token,Cache-Control,Content-Language,errcallback,logintype,notoken,"
       "pragma"},
      {"Access-Control-Allow-Credentials", "true"},
      {"Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, DELETE, UPDATE"},
      {"Access-Control-Expose-Headers",
       "Content-Length,Access-Control-Allow-Origin,Access-Control-Allow-Headers,Cache-Control,"
       "Content-Language,Content-Type,errcallback,logintype,notoken,pragma"},
      {"Vary", "Origin"},
  };
  // Exactly the five cross-origin headers and Vary: the preflight adds nothing else.
  EXPECT_EQ(preflight.headers.fields().size(), std::size(expected));
  for (const auto& [name, value] : expected) EXPECT_EQ(preflight.headers.Get(name), value);

  HttpResponse get = Serve("GET", "/isAppInstalled");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(handled_, 1);
  for (const auto& [name, value] : expected) EXPECT_EQ(get.headers.Get(name), value);

  auto lines = Lines();
  // Three lines per request, with the CORS line between the target and the time taken, so index 1
  // is the preflight's and index 4 the GET's.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], "CORS: Origin = https://page.example , HTTP  OPTIONS");
  EXPECT_EQ(lines[4], "CORS: Origin = https://page.example , HTTP  GET");
}

TEST_P(MiddlewareTest, CorsNamesTheAllowedOriginAsSent) {
  // A browser sends the origin in its canonical form; the answer names exactly that.
  for (const char* origin : {"https://page.example", "http://127.0.0.1:8080"}) {
    // A GET-only route with a path variable, so Cors is checked on a route other than
    // /isAppInstalled too.
    HttpResponse res = Serve("GET", "/launchRpaApp/T1", "127.0.0.1:50000", origin);
    EXPECT_EQ(res.status, 200) << origin;
    EXPECT_EQ(res.headers.Get("Access-Control-Allow-Origin"), origin);
  }
  EXPECT_EQ(handled_, 2);
}

TEST_P(MiddlewareTest, CorsRefusesEveryOtherOriginWithABare403) {
  const char* refused[] = {
      nullptr,  // no Origin: an <img>, a form-less navigation, a local process
      "",
      "null",   // sandboxed frames, file: pages
      "https://evil.example",
      "http://page.example",        // another scheme
      "https://page.example:8443",  // another port
      "https://sub.page.example",
      "https://page.example.evil.example",
      "http://127.0.0.1:8081",
      "https://page.example/",
      "*",
  };
  // Each Serve takes the next port. Eleven origins times four requests is 44, far past one
  // bucket's 10.
  int requests = 0;
  for (const char* origin : refused) {
    SCOPED_TRACE(origin ? origin : "(none)");
    for (const char* method : {"GET", "OPTIONS", "POST"}) {
      SCOPED_TRACE(method);
      fs::remove(log_path_);
      ASSERT_TRUE(Log::Get().OpenFile(log_path_.string()));
      // A fresh remote address each time: the refusals are not the rate limit's.
      HttpResponse res =
          Serve(method, "/isAppInstalled", "127.0.0.2:" + std::to_string(1000 + requests++), origin);
      EXPECT_EQ(res.status, 403);
      EXPECT_EQ(res.body, "");
      // Only Vary remains; none of the cross-origin headers are set.
      ASSERT_EQ(res.headers.fields().size(), 1u);
      EXPECT_EQ(res.headers.Get("Vary"), "Origin");
      auto lines = Lines();
      // Target, origin, refusal and time taken, so the refusal is the third line.
      ASSERT_EQ(lines.size(), 4u);
      // The origin is written quoted, and an absent header reads as an empty string.
      EXPECT_EQ(lines[2], std::string("CORS: refused ") + method +
                              " /isAppInstalled from origin \"" + (origin ? origin : "") +
                              "\": not an allowed origin");
    }
    // The GET-only route with a variable is refused the same way, before its handler.
    HttpResponse launch =
        Serve("GET", "/launchRpaApp/T1", "127.0.0.2:" + std::to_string(1000 + requests++), origin);
    EXPECT_EQ(launch.status, 403);
    EXPECT_EQ(launch.body, "");
  }
  EXPECT_EQ(handled_, 0);
}

// Names the two runs Gate and AroundHandlers after the parameter.
INSTANTIATE_TEST_SUITE_P(AroundHandlersAndAsGate, MiddlewareTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Gate" : "AroundHandlers";
                         });

}  // namespace
}  // namespace tally::httpd
