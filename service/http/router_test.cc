/*
 * Checks the router from outside, through the routes a fixture declares. It covers which
 * middleware and handler ran, the status, body and headers of the router's own 301, 404 and 405
 * answers, the decoded and masked path variables, and the split of one request between Begin and
 * Finish compared against Serve run whole. Handlers append their names to a shared trail that is
 * cleared before each request, so each expectation sees one request only. CleanPath is checked
 * alone, as a table of inputs and outputs.
 */
#include "service/http/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/never_wait.h"

namespace tally::httpd {
namespace {

// Builds a request as a server would: the target is parsed into path and raw query, and the remote
// address is fixed. A target that ParseTarget rejects is reported as a test failure.
HttpRequest Request(std::string method, std::string target) {
  HttpRequest req;
  req.method = std::move(method);
  req.target = target;
  auto t = ParseTarget(target);
  EXPECT_TRUE(t.has_value()) << target;
  req.path = t->path;
  req.raw_query = t->raw_query;
  req.remote_addr = "127.0.0.1:40000";
  return req;
}

// A router with a local-API-like and a launcher-like table, recording what ran.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest()
      : router_({
            {"/rpaLogin", {"POST"}, Named("login")},
            {"/queryZipFiles", {"POST", "GET"}, Named("zips")},
            {"/isWatching", {}, Named("watching")},
            {"/launchRpaApp/{ticket}", {"GET"}, Named("launch")},
            {"/items/{id}/parts", {}, Named("parts")},
        }) {
    // One middleware wraps every route, so a routed request records "middleware" before its
    // handler's name. A request the router answers by itself records nothing.
    router_.Use([this](Handler next) {
      return [this, next](const HttpRequest& req, HttpResponse& res) {
        ran_.push_back("middleware");
        next(req, res);
      };
    });
  }

  // Each handler records its name, keeps copies of path_vars and log_path for later checks, and
  // answers with its name as the body, so a case can tell which route served it.
  Handler Named(std::string name) {
    return [this, name](const HttpRequest& req, HttpResponse& res) {
      ran_.push_back(name);
      vars_ = req.path_vars;
      log_path_ = req.log_path;
      res.body = name;
    };
  }

  // Only ran_ is cleared here. vars_ and log_path_ keep the values of the last request that
  // reached a handler.
  HttpResponse Serve(const std::string& method, const std::string& target) {
    ran_.clear();
    HttpRequest req = Request(method, target);
    HttpResponse res;
    router_.Serve(req, res);
    return res;
  }

  Router router_;
  std::vector<std::string> ran_;
  std::map<std::string, std::string, std::less<>> vars_;
  std::string log_path_;
};

// "/isWatching" has an empty method list, so it takes even "BREW". "/isWatching/" differs by its
// trailing '/' and gets 404. "/launchRpaApp/" fails because a variable needs at least one
// character, and "/launchRpaApp/a/b" fails because a variable never spans a '/'.
TEST_F(RouterTest, RoutesByExactPathAndMethodList) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* handler;  // empty: none ran
  } cases[] = {
      {"POST", "/rpaLogin", 200, "login"},
      {"GET", "/rpaLogin", 405, ""},
      {"post", "/rpaLogin", 405, ""},  // methods are compared exactly
      {"GET", "/queryZipFiles?page=1", 200, "zips"},
      {"PUT", "/queryZipFiles", 405, ""},
      {"DELETE", "/isWatching", 200, "watching"},
      {"BREW", "/isWatching", 200, "watching"},
      {"GET", "/isWatching/", 404, ""},
      {"GET", "/iswatching", 404, ""},
      {"GET", "/", 404, ""},
      {"GET", "/launchRpaApp/abc", 200, "launch"},
      {"OPTIONS", "/launchRpaApp/abc", 405, ""},
      {"GET", "/launchRpaApp/", 404, ""},
      {"GET", "/launchRpaApp/a/b", 404, ""},
      {"GET", "/launchRpaApp", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    HttpResponse res = Serve(c.method, c.target);
    EXPECT_EQ(res.status, c.status);
    // An empty handler name means the router answered alone, so neither the middleware nor any
    // handler may have run.
    if (*c.handler) {
      EXPECT_EQ(ran_, (std::vector<std::string>{"middleware", c.handler}));
    } else {
      EXPECT_TRUE(ran_.empty()) << "middleware or handler ran";
    }
  }
}

TEST_F(RouterTest, AnswersOutsideTheRoutesAsPlainHttp) {
  HttpResponse not_found = Serve("GET", "/nothing");
  EXPECT_EQ(not_found.body, "404 page not found\n");
  EXPECT_EQ(not_found.headers.Get("Content-Type"), "text/plain; charset=utf-8");

  HttpResponse wrong_method = Serve("GET", "/rpaLogin");
  EXPECT_EQ(wrong_method.body, "");
}

// Each unclean path is redirected before any route is matched, and the query is kept in Location.
// ".." cannot climb above the root, so "/../isWatching" and "/a/../isWatching" both become
// "/isWatching".
TEST_F(RouterTest, RedirectsUncleanPathsToTheirCleanForm) {
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"//isWatching", "/isWatching"},
      {"/./isWatching?token=x", "/isWatching?token=x"},
      {"/a/../isWatching", "/isWatching"},
      {"/../isWatching", "/isWatching"},
      {"/nothing//here/", "/nothing/here/"},  // even outside the table; trailing '/' kept
      {"/launchRpaApp/a%20b/../c", "/launchRpaApp/c"},
      {"/x/./y%3F", "/x/y%3F"},  // the clean path is escaped again
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResponse res = Serve("GET", c.target);
    EXPECT_EQ(res.status, 301);
    EXPECT_EQ(res.headers.Get("Location"), c.location);
    EXPECT_EQ(res.body, "");
    EXPECT_TRUE(ran_.empty());
  }
}

// "t%20k" reaches the handler decoded as "t k". Because "ticket" is a secret name, its value shows
// as "******" in log_path, while "id" keeps "42".
TEST_F(RouterTest, PathVariablesAreDecodedAndSecretOnesMaskedForTheLog) {
  Serve("GET", "/launchRpaApp/t%20k");
  EXPECT_EQ(vars_.at("ticket"), "t k");
  EXPECT_EQ(log_path_, "/launchRpaApp/******");

  Serve("GET", "/items/42/parts");
  EXPECT_EQ(vars_.at("id"), "42");
  EXPECT_EQ(log_path_, "/items/42/parts");

  Serve("GET", "/isWatching");
  EXPECT_TRUE(vars_.empty());
  EXPECT_EQ(log_path_, "/isWatching");
}

// The two steps of a server that routes on the connection's strand: Begin answers what never
// waits (the router's own answers, the gate's refusals, routes answering from memory), Finish
// the rest; Serve, both on one thread, ends the same.
TEST(RouterStepsTest, BeginAnswersOnlyWhatNeverWaitsAndFinishTheRest) {
  std::vector<std::string> ran;
  auto handler = [&ran](std::string name) {
    return [&ran, name](const HttpRequest& req, HttpResponse& res) {
      // Being inside a NeverWaitScope is how a handler tells that it runs on the strand as a route
      // answering from memory; anywhere else it tags itself "@pool".
      const bool strand = InNeverWaitScope();
      ran.push_back(name + (strand ? "@strand" : "@pool"));
      // "moves" answers only where it may wait, as a token check the table cannot give.
      if (name == "moves" && strand) {
        res.body = "half-written";
        res.status = 418;
        res.move_to_pool = true;
        return;
      }
      res.body = name + ":" + req.PathVar("id");
    };
  };
  Route memory{"/memory/{id}", {"GET"}, handler("memory")};
  memory.answers_from_memory = true;
  Route moves{"/moves", {}, handler("moves")};
  moves.answers_from_memory = true;
  Router router({memory, moves, {"/pool", {}, handler("pool")}});
  // The gate refuses with its own 429 when X-Refuse is present. The cases expect no "served" after
  // a refusal, and no gate call at all for 301, 404 or 405.
  router.SetGate({[&ran](HttpRequest& req, HttpResponse& res) {
                    ran.push_back("admit");
                    if (!req.headers.Has("X-Refuse")) return true;
                    WriteTextError(res, 429, "Too Many Requests");
                    return false;
                  },
                  [&ran](const HttpRequest&, const HttpResponse&) { ran.push_back("served"); }});

  struct Case {
    const char* method;
    const char* target;
    bool refuse;
    int status;
    const char* body;
    std::vector<std::string> begin;   // what ran in Begin
    std::vector<std::string> finish;  // what ran in Finish; empty: Begin answered
  } cases[] = {
      {"GET", "/memory/7", false, 200, "memory:7", {"admit", "memory@strand", "served"}, {}},
      {"GET", "/pool", false, 200, "pool:", {"admit"}, {"pool@pool", "served"}},
      {"GET", "/moves", false, 200, "moves:", {"admit", "moves@strand"}, {"moves@pool", "served"}},
      {"GET", "/memory/7", true, 429, "Too Many Requests\n", {"admit"}, {}},
      {"GET", "/pool", true, 429, "Too Many Requests\n", {"admit"}, {}},
      {"POST", "/memory/7", false, 405, "", {}, {}},
      {"GET", "/nothing", false, 404, "404 page not found\n", {}, {}},
      {"GET", "//pool", false, 301, "", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + (c.refuse ? " refused" : ""));
    HttpRequest req = Request(c.method, c.target);
    if (c.refuse) req.headers.Set("X-Refuse", "1");
    HttpResponse res;
    ran.clear();
    const Router::Entry* rest = router.Begin(req, res);
    EXPECT_EQ(ran, c.begin);
    // Begin returns an entry exactly when the case lists a Finish trail. A null result means res
    // is already the final answer.
    EXPECT_EQ(rest != nullptr, !c.finish.empty());
    if (rest != nullptr) {
      EXPECT_EQ(res.body, "") << "what the strand wrote was left in the answer";
      EXPECT_EQ(res.status, 200);
      EXPECT_FALSE(res.move_to_pool);
      ran.clear();
      router.Finish(*rest, req, res);
      EXPECT_EQ(ran, c.finish);
    }
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    // Whichever step answered, no NeverWaitScope may stay active on the test thread afterwards.
    EXPECT_FALSE(InNeverWaitScope()) << "the mark outlived the route";

    // A fresh copy of the same request, served whole by Serve, must end with the same status and
    // body as the two steps.
    HttpRequest again = Request(c.method, c.target);
    if (c.refuse) again.headers.Set("X-Refuse", "1");
    HttpResponse whole;
    router.Serve(again, whole);
    EXPECT_EQ(whole.status, c.status);
    EXPECT_EQ(whole.body, c.body);
  }
}

// "" and "a" gain a leading '/'. In "/a/../../b" the extra ".." stops at the root, giving "/b".
// "/a/b/.." gives "/a" with no trailing '/', because the last segment was "..". "*" is treated as
// an ordinary segment.
TEST(CleanPathTest, FollowsLexicalPathRules) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},         {"/", "/"},        {"a", "/a"},
      {"/a/b", "/a/b"},  {"/a//b", "/a/b"}, {"/a/./b/", "/a/b/"},
      {"/a/b/..", "/a"}, {"/..", "/"},      {"/a/../../b", "/b"},
      {"/.", "/"},       {"*", "/*"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tally::httpd
