// The HTTPS server with real TLS handshakes on loopback: libcurl for well-formed HTTP/1.1 and
// HTTP/2, a raw TLS client for malformed input.
#include "service/http/server.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "common/read_file.h"
#include "common/never_wait.h"
#include "service/http/middleware.h"
#include "tests/support/idle_tcp.h"

namespace tally::httpd {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using testing_support::Eventually;
using testing_support::IdleTcp;
using namespace std::chrono_literals;

// Made by provision-certs when the test is built.
const fs::path g_certs = TALLY_TEST_CERTS;

TlsMaterial LocalMaterial(bool verify_client) {
  TlsMaterial m;
  m.cert_chain_pem = ReadWholeFile(g_certs / "localhost/server.pem").value();
  m.key_pem = ReadWholeFile(g_certs / "localhost/server.key").value();
  m.client_ca_pem = ReadWholeFile(g_certs / "localhost/ca.crt").value();
  m.verify_client = verify_client;
  return m;
}

struct Answer {
  long status = 0;
  std::string body;
  std::string headers;
  long local_port = 0;
  long connects = 0;
};

size_t Append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One libcurl handle with the desktop client's certificate; requests on it reuse its
// connection.
class Client {
 public:
  explicit Client(bool http2) : curl_(curl_easy_init()) {
    curl_easy_setopt(curl_, CURLOPT_HTTP_VERSION,
                     http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl_, CURLOPT_CAINFO, (g_certs / "localhost/ca.crt").c_str());
    curl_easy_setopt(curl_, CURLOPT_SSLCERT, (g_certs / "cert/client.pem").c_str());
    curl_easy_setopt(curl_, CURLOPT_SSLKEY, (g_certs / "cert/client.key").c_str());
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, Append);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, Append);
  }
  ~Client() { curl_easy_cleanup(curl_); }

  Answer Do(const std::string& url, const std::string& method = "GET",
            const std::string* body = nullptr, curl_slist* headers = nullptr) {
    Answer a;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &a.body);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &a.headers);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, nullptr);
    if (method == "HEAD") {
      curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
    } else if (body != nullptr) {
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    if (method != "GET" && method != "HEAD" && !(method == "POST" && body != nullptr)) {
      curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    CURLcode rc = curl_easy_perform(curl_);
    EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc) << " " << url;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &a.status);
    curl_easy_getinfo(curl_, CURLINFO_LOCAL_PORT, &a.local_port);
    curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &a.connects);
    return a;
  }

  CURL* handle() { return curl_; }

 private:
  CURL* curl_;
};

// A raw TLS connection for bytes no well-behaved client sends. Every wait is bounded.
class RawTls {
 public:
  // `receive_buffer`: the socket's receive buffer in bytes, fixed (0: the system's, growing).
  RawTls(int port, const std::string& alpn, int receive_buffer = 0)
      : ctx_(ClientContext()), stream_(io_, ctx_) {
    std::string wire(1, static_cast<char>(alpn.size()));
    wire += alpn;
    SSL_set_alpn_protos(stream_.native_handle(),
                        reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
    if (receive_buffer > 0) {
      stream_.lowest_layer().open(asio::ip::tcp::v4());
      stream_.lowest_layer().set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    }
    stream_.lowest_layer().connect(
        {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    stream_.handshake(asio::ssl::stream_base::client);
  }

  // The desktop client's certificate; the server is not checked.
  static asio::ssl::context ClientContext() {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.use_certificate_chain_file((g_certs / "cert/client.pem").string());
    ctx.use_private_key_file((g_certs / "cert/client.key").string(), asio::ssl::context::pem);
    return ctx;
  }

  void Send(std::string_view bytes) {
    asio::write(stream_, asio::buffer(bytes.data(), bytes.size()));
  }

  // What the server sends within `limit`. One read stays pending between calls.
  std::string Receive(std::chrono::milliseconds limit) {
    if (!reading_) ReadMore();
    io_.run_for(limit);
    return std::exchange(inbox_, std::string());
  }

  // Everything the server sends until it closes the connection; nullopt when it is still open
  // after `limit`.
  std::optional<std::string> ReadUntilClosed(std::chrono::seconds limit = 20s) {
    std::string out;
    bool closed = false;
    std::array<char, 4096> buf;
    std::function<void()> next = [&] {
      stream_.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, size_t n) {
        out.append(buf.data(), n);
        if (ec) {
          closed = true;
          return;
        }
        next();
      });
    };
    next();
    io_.run_for(limit);
    if (!closed) return std::nullopt;
    return out;
  }

 private:
  asio::io_context io_;
  asio::ssl::context ctx_;
  asio::ssl::stream<asio::ip::tcp::socket> stream_;
  void ReadMore() {
    reading_ = true;
    stream_.async_read_some(asio::buffer(inbox_buf_),
                            [this](boost::system::error_code ec, size_t n) {
                              reading_ = false;
                              inbox_.append(inbox_buf_.data(), n);
                              if (!ec) ReadMore();
                            });
  }

  bool reading_ = false;
  std::array<char, 16 * 1024> inbox_buf_;
  std::string inbox_;
};

// An HTTP/2 client on a raw TLS connection, for streams no library client leaves open: their
// header block sent, their body never.
class Http2Streams {
 public:
  // `window`: what the server may send at once on a stream and on the connection (0: the
  // protocol's 64 KiB).
  explicit Http2Streams(RawTls& tls, int32_t window = 0) : tls_(tls) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(window)}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, window > 0 ? 1 : 0);
    if (window > 0) nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, window);
  }
  ~Http2Streams() { nghttp2_session_del(session_); }

  // A POST to /echo with a field "x-pad" of `pad` bytes, whose body stays to come.
  int32_t OpenPost(size_t pad) {
    const std::string value(pad, 'p');
    auto nv = [](const char* n, const std::string& v) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n)),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), strlen(n),
                        v.size(), NGHTTP2_NV_FLAG_NONE};
    };
    const std::string post = "POST", https = "https", host = "localhost", path = "/echo";
    nghttp2_nv fields[] = {nv(":method", post), nv(":scheme", https), nv(":authority", host),
                           nv(":path", path), nv("x-pad", value)};
    nghttp2_data_provider body;
    body.source.ptr = nullptr;
    body.read_callback = [](nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*,
                            nghttp2_data_source*,
                            void*) -> ssize_t { return NGHTTP2_ERR_DEFERRED; };
    return nghttp2_submit_request(session_, nullptr, fields, std::size(fields), &body, nullptr);
  }

  // A GET of `path`.
  int32_t OpenGet(const std::string& path) {
    auto nv = [](const char* n, const std::string& v) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n)),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), strlen(n),
                        v.size(), NGHTTP2_NV_FLAG_NONE};
    };
    const std::string get = "GET", https = "https", host = "localhost";
    nghttp2_nv fields[] = {nv(":method", get), nv(":scheme", https), nv(":authority", host),
                           nv(":path", path)};
    return nghttp2_submit_request(session_, nullptr, fields, std::size(fields), nullptr, nullptr);
  }

  // Sends what is queued, reading nothing.
  void Send() {
    const uint8_t* data = nullptr;
    for (ssize_t n; (n = nghttp2_session_mem_send(session_, &data)) > 0;) {
      tls_.Send(std::string_view(reinterpret_cast<const char*>(data), n));
    }
  }

  // Sends what is queued and reads answers until `done` holds; false after 20 s.
  bool ExchangeUntil(const std::function<bool()>& done) {
    for (auto end = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < end;) {
      Send();
      if (done()) return true;
      std::string in = tls_.Receive(50ms);
      nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(in.data()), in.size());
    }
    return done();
  }

  std::map<int32_t, std::string> status;  // :status of each stream answered

 private:
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
      static_cast<Http2Streams*>(ud)->status[frame->hd.stream_id] =
          std::string(reinterpret_cast<const char*>(value), valuelen);
    }
    return 0;
  }

  RawTls& tls_;
  nghttp2_session* session_ = nullptr;
};

class ServerTest : public ::testing::Test {
 protected:
  // Starts a server whose router has /echo (method, proto, remote address and body back),
  // /block (waits until Release), /together (waits until `together_` requests are inside) and
  // /large (kLargeAnswer bytes, more than the kernel buffers of a connection hold).
  void StartServer(Limits limits = Limits(), size_t io_threads = 0,
                   std::string address = "127.0.0.1") {
    std::vector<Route> routes = {
        {"/echo",
         {},
         [](const HttpRequest& req, HttpResponse& res) {
           res.headers.Set("Content-Type", "text/plain");
           res.body = req.method + " " + req.proto + " " + req.remote_addr + " " + req.body;
         }},
        {"/block",
         {},
         [this](const HttpRequest&, HttpResponse& res) {
           std::unique_lock<std::mutex> lock(mu_);
           ++blocked_;
           cv_.notify_all();
           cv_.wait_for(lock, 30s, [this] { return released_; });
           res.body = "released";
         }},
        {"/unsafe",
         {},
         [](const HttpRequest& req, HttpResponse& res) {
           res.headers.Set("X-Split", "a\r\nSet-Cookie: injected=1");
           res.headers.Set("Bad Name", "b");
           res.headers.Set("X-Fine", "c");
           if (req.raw_query == "status") res.status = 1000;
         }},
        {"/large",
         {},
         [](const HttpRequest&, HttpResponse& res) { res.body.assign(kLargeAnswer, 'x'); }},
        {"/together",
         {},
         [this](const HttpRequest&, HttpResponse& res) {
           std::unique_lock<std::mutex> lock(mu_);
           ++inside_;
           cv_.notify_all();
           bool all = cv_.wait_for(lock, 20s, [this] { return inside_ >= together_; });
           res.body = all ? "together" : "alone";
         }},
    };
    ServerOptions options;
    options.address = std::move(address);
    options.limits = limits;
    options.io_threads = io_threads;
    server_ = std::make_unique<HttpsServer>(options, LocalMaterial(true),
                                            ServeRoutes(std::move(routes), limiter_), pool_,
                                            limiter_);
    server_->Start();
    ASSERT_TRUE(server_->WaitUntilListening());
  }

  std::string Url(const std::string& path) {
    return "https://localhost:" + std::to_string(server_->port()) + path;
  }

  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  static constexpr size_t kLargeAnswer = 16 << 20;

  ThreadPool pool_{HandlerPoolOptions()};
  IPRateLimiter limiter_{1000, 1000};  // out of the way unless a test tightens it
  std::mutex mu_;
  std::condition_variable cv_;
  int blocked_ = 0;
  bool released_ = false;
  int inside_ = 0;
  int together_ = 0;
  std::unique_ptr<HttpsServer> server_;
};

TEST_F(ServerTest, ServesBothProtocolsWithKeepAliveAndThePeerAddress) {
  StartServer();
  for (bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    Client client(http2);
    Answer first = client.Do(Url("/echo"));
    ASSERT_EQ(first.status, 200);
    std::string proto = http2 ? "HTTP/2.0" : "HTTP/1.1";
    EXPECT_EQ(first.body, "GET " + proto + " 127.0.0.1:" + std::to_string(first.local_port) + " ");
    std::string body = "name=a&password=b";
    Answer second = client.Do(Url("/echo"), "POST", &body);
    EXPECT_EQ(second.connects, 0) << "the connection was not kept";
    EXPECT_EQ(second.body,
              "POST " + proto + " 127.0.0.1:" + std::to_string(first.local_port) + " " + body);
    // HEAD: the length of the answer but no body, and the connection stays usable.
    Answer head = client.Do(Url("/echo"), "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    std::string expected_length = std::to_string(
        ("HEAD " + proto + " 127.0.0.1:" + std::to_string(first.local_port) + " ").size());
    std::string lower = head.headers;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(lower.find("content-length: " + expected_length + "\r\n"), std::string::npos)
        << head.headers;
    EXPECT_EQ(client.Do(Url("/echo")).connects, 0);
  }
}

TEST_F(ServerTest, UnsafeAnswersOfAHandlerAreNotSentAsWritten) {
  StartServer();
  for (bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    Client client(http2);
    Answer a = client.Do(Url("/unsafe"));
    EXPECT_EQ(a.status, 200);
    std::string lower = a.headers;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(lower.find("injected"), std::string::npos) << a.headers;
    EXPECT_EQ(lower.find("x-split"), std::string::npos) << a.headers;
    EXPECT_EQ(lower.find("bad name"), std::string::npos) << a.headers;
    EXPECT_NE(lower.find("x-fine: c"), std::string::npos) << a.headers;
    EXPECT_EQ(client.Do(Url("/unsafe?status")).status, 500);
    EXPECT_EQ(client.Do(Url("/echo")).connects, 0) << "the connection did not survive";
  }
}

TEST_F(ServerTest, IPv6PeersAreShownInBrackets) {
  StartServer(Limits(), 0, "::1");
  {
    asio::io_context io;
    asio::ip::tcp::socket probe(io);
    boost::system::error_code ec;
    probe.connect({asio::ip::make_address("::1"), static_cast<unsigned short>(server_->port())},
                  ec);
    if (ec) GTEST_SKIP() << "no IPv6 loopback here: " << ec.message();
  }
  Client client(false);
  curl_easy_setopt(client.handle(), CURLOPT_SSL_VERIFYHOST, 0L);  // the name is 127.0.0.1
  Answer a = client.Do("https://[::1]:" + std::to_string(server_->port()) + "/echo");
  EXPECT_EQ(a.body, "GET HTTP/1.1 [::1]:" + std::to_string(a.local_port) + " ");
}

TEST_F(ServerTest, StreamsOfOneHttp2ConnectionAreServedConcurrently) {
  StartServer();
  together_ = 5;
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::string> bodies(together_);
  std::string url = Url("/together");
  // The first request opens the connection; the others wait for it and multiplex.
  for (int i = 0; i < together_; ++i) {
    clients.push_back(std::make_unique<Client>(true));
    CURL* h = clients.back()->handle();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &bodies[i]);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, nullptr);
    curl_multi_add_handle(multi, h);
  }
  int running = 1;
  while (running > 0) {
    curl_multi_perform(multi, &running);
    curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  long connects = 0;
  for (auto& c : clients) {
    long n = 0;
    curl_easy_getinfo(c->handle(), CURLINFO_NUM_CONNECTS, &n);
    connects += n;
    curl_multi_remove_handle(multi, c->handle());
  }
  curl_multi_cleanup(multi);
  EXPECT_EQ(connects, 1);
  for (const std::string& b : bodies) EXPECT_EQ(b, "together");
}

TEST_F(ServerTest, ABlockedHandlerDoesNotHoldUpOtherConnections) {
  StartServer(Limits(), /*io_threads=*/1);
  for (bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    {
      std::lock_guard<std::mutex> lock(mu_);
      released_ = false;
      blocked_ = 0;
    }
    auto blocked = std::async(std::launch::async, [&] { return Client(http2).Do(Url("/block")); });
    {
      std::unique_lock<std::mutex> lock(mu_);
      ASSERT_TRUE(cv_.wait_for(lock, 20s, [this] { return blocked_ == 1; }));
    }
    Answer other = Client(http2).Do(Url("/echo"));
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(blocked.wait_for(0s), std::future_status::timeout) << "the handler did not block";
    Release();
    EXPECT_EQ(blocked.get().body, "released");
  }
}

TEST_F(ServerTest, MalformedInputEndsOnlyItsOwnConnection) {
  StartServer();
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  struct Case {
    const char* name;
    const char* alpn;
    std::string bytes;
    const char* answer_prefix;  // what the server says before it closes
  } cases[] = {
      {"request line", "http/1.1", "GET /echo HTTP/1.1 extra\r\n\r\n", "HTTP/1.1 400"},
      {"header field", "http/1.1", "GET /echo HTTP/1.1\r\nno colon here\r\n\r\n", "HTTP/1.1 400"},
      {"length", "http/1.1", "POST /echo HTTP/1.1\r\nContent-Length: x\r\n\r\n", "HTTP/1.1 400"},
      {"escape", "http/1.1", "GET /e%zzcho HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400"},
      {"not HTTP/2 at all", "h2", "GET / HTTP/1.1\r\n\r\n", ""},
      // A HEADERS frame on stream 0 is a connection error.
      {"frame", "h2",
       preface + std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9) +
           std::string("\x00\x00\x01\x01\x05\x00\x00\x00\x00\x82", 10),
       ""},
  };
  Client keeper(true);  // a connection that lives through all of this
  ASSERT_EQ(keeper.Do(Url("/echo")).status, 200);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawTls raw(server_->port(), c.alpn);
    raw.Send(c.bytes);
    std::optional<std::string> got = raw.ReadUntilClosed();
    ASSERT_TRUE(got.has_value()) << "the connection stayed open";
    EXPECT_EQ(got->rfind(c.answer_prefix, 0), 0u) << "[" << *got << "]";
    Answer after = keeper.Do(Url("/echo"));
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(after.connects, 0);
  }
}

// Where handlers run: with the handler pool's only thread blocked and no room in its queue, a
// route answering from memory, the router's 404 and 405 and the rate limiter's 429 are still
// answered (on the connection's strand), while a route of the pool, or one answering from
// memory that finds it must wait after all, gets 503. Once the pool is free again, the latter
// is answered there.
TEST_F(ServerTest, AnswersThatNeverWaitAreGivenWhileThePoolIsStuck) {
  ThreadPool stuck_pool(ThreadPool::Fixed("handler", 1, 0));
  IPRateLimiter limiter(0.001, 4);  // four requests per connection, then 429
  std::atomic<bool> memory_marked{false};
  std::atomic<int> moved_on_pool{0};
  Route memory{"/memory", {"GET"}, [&](const HttpRequest&, HttpResponse& res) {
                 memory_marked = InNeverWaitScope();
                 res.body = "from memory";
               }};
  memory.answers_from_memory = true;
  Route moves{"/moves", {}, [&](const HttpRequest&, HttpResponse& res) {
                if (InNeverWaitScope()) {
                  res.move_to_pool = true;
                  return;
                }
                ++moved_on_pool;
                res.body = "moved";
              }};
  moves.answers_from_memory = true;
  std::vector<Route> routes = {memory, moves,
                               {"/block", {}, [this](const HttpRequest&, HttpResponse& res) {
                                  std::unique_lock<std::mutex> lock(mu_);
                                  ++blocked_;
                                  cv_.notify_all();
                                  cv_.wait_for(lock, 30s, [this] { return released_; });
                                  res.body = "released";
                                }}};
  HttpsServer server(ServerOptions{}, LocalMaterial(true),
                     ServeRoutes(std::move(routes), limiter), stuck_pool, limiter);
  server.Start();
  ASSERT_TRUE(server.WaitUntilListening());
  auto url = [&](const std::string& path) {
    return "https://localhost:" + std::to_string(server.port()) + path;
  };
  auto blocked = std::async(std::launch::async, [&] { return Client(false).Do(url("/block")); });
  {
    std::unique_lock<std::mutex> lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 20s, [this] { return blocked_ == 1; }));
  }
  for (bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    Client client(http2);  // one connection, one bucket
    struct Step {
      const char* method;
      const char* path;
      long status;
      const char* body;
    } steps[] = {
        {"GET", "/memory", 200, "from memory"},    // token 1
        {"GET", "/nothing", 404, "404 page not found\n"},  // the router's: no token
        {"POST", "/memory", 405, ""},
        {"GET", "/block", 503, "Service Unavailable\n"},  // token 2: the pool is full
        {"GET", "/moves", 503, "Service Unavailable\n"},  // token 3: it must wait after all
        {"GET", "/memory", 200, "from memory"},            // token 4
        {"GET", "/memory", 429, "Too Many Requests\n"},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(std::string(step.method) + " " + step.path);
      std::string empty;
      Answer a = client.Do(url(step.path), step.method,
                           std::string(step.method) == "POST" ? &empty : nullptr);
      EXPECT_EQ(a.status, step.status);
      EXPECT_EQ(a.body, step.body);
    }
    EXPECT_TRUE(memory_marked) << "the route answering from memory ran unmarked";
  }
  EXPECT_EQ(moved_on_pool, 0);
  Release();
  EXPECT_EQ(blocked.get().body, "released");
  Answer moved = Client(true).Do(url("/moves"));
  EXPECT_EQ(moved.status, 200);
  EXPECT_EQ(moved.body, "moved");
  EXPECT_EQ(moved_on_pool, 1);
}

TEST_F(ServerTest, HeaderAndBodySizesAreBounded) {
  Limits limits;
  limits.max_header_bytes = 4096;
  limits.max_body_bytes = 32 * 1024;
  StartServer(limits);
  const std::string big_header = "X-Big: " + std::string(5000, 'a');
  const std::string body_at_limit(limits.max_body_bytes, 'b');
  const std::string body_over(limits.max_body_bytes + 1, 'b');
  for (bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    curl_slist* headers = curl_slist_append(nullptr, big_header.c_str());
    EXPECT_EQ(Client(http2).Do(Url("/echo"), "GET", nullptr, headers).status, 431);
    curl_slist_free_all(headers);
    EXPECT_EQ(Client(http2).Do(Url("/echo"), "POST", &body_over).status, 413);
    Answer ok = Client(http2).Do(Url("/echo"), "POST", &body_at_limit);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body.size() > body_at_limit.size(), true);
  }
}

TEST_F(ServerTest, Http2HeaderFieldsHeldPerConnectionAreBounded) {
  Limits limits;
  limits.max_header_bytes = 4096;
  limits.max_connection_header_bytes = 8192;
  StartServer(limits);
  RawTls tls(server_->port(), "h2");
  Http2Streams h2(tls);
  // Each stream holds some 3 KiB of fields while its body is awaited: two fit, the third and
  // fourth would pass the connection's bound and are answered 431 at once.
  std::vector<int32_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(h2.OpenPost(3000));
  ASSERT_TRUE(h2.ExchangeUntil([&] { return h2.status.size() >= 2; }));
  EXPECT_EQ(h2.status, (std::map<int32_t, std::string>{{ids[2], "431"}, {ids[3], "431"}}));
}

TEST_F(ServerTest, AClosedConnectionDropsItsBucketAndAnOpenOneKeepsIt) {
  StartServer();
  for (bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    auto client = std::make_unique<Client>(http2);
    ASSERT_EQ(client->Do(Url("/echo")).status, 200);
    ASSERT_EQ(client->Do(Url("/echo")).status, 200);
    EXPECT_EQ(limiter_.size(), 1u);  // kept between requests of the open connection
    client.reset();                  // closes the connection
    EXPECT_TRUE(Eventually([&] { return limiter_.size() == 0; })) << limiter_.size();
  }
}

// A TCP connection that never sends a byte.
TEST_F(ServerTest, AFullListenerClosesAnIdleConnectionToTakeANewClient) {
  Limits limits;
  limits.max_connections = 2;
  StartServer(limits);
  // Serving a request: never closed to make room.
  auto blocked = std::async(std::launch::async, [&] { return Client(false).Do(Url("/block")); });
  {
    std::unique_lock<std::mutex> lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 20s, [this] { return blocked_ == 1; }));
  }
  // Connected, no handshake: the first to go.
  IdleTcp silent(server_->port());
  EXPECT_EQ(Client(false).Do(Url("/echo")).status, 200);
  EXPECT_TRUE(silent.ClosedWithin());
  // Each step waits for the server to see the previous client go (its bucket dropped), so
  // that the connection closed to make room is the one this step means.
  ASSERT_TRUE(Eventually([&] { return limiter_.size() == 1; }));

  // Established and idle between requests: closed for the next newcomer, whose request is
  // served; the idle client's next request needs a new connection.
  Client kept(true);
  Answer first = kept.Do(Url("/echo"));
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(Client(false).Do(Url("/echo")).status, 200);
  ASSERT_TRUE(Eventually([&] { return limiter_.size() == 1; }));
  Answer again = kept.Do(Url("/echo"));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.connects, 1) << "the idle connection was kept instead";
  // The served newcomer's connection must be gone too: otherwise the next newcomer could
  // close it (it is idle) and find room.
  ASSERT_TRUE(Eventually([&] { return server_->open_connections() == 2; }))
      << server_->open_connections();

  // Every connection serving a request: the newcomer is the one closed.
  auto second = std::async(std::launch::async, [&] { return Client(true).Do(Url("/block")); });
  {
    std::unique_lock<std::mutex> lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 20s, [this] { return blocked_ == 2; }));
  }
  ASSERT_TRUE(Eventually([&] { return server_->open_connections() == 2; }))
      << server_->open_connections();
  EXPECT_THROW(RawTls(server_->port(), "http/1.1"), boost::system::system_error);
  Release();
  EXPECT_EQ(blocked.get().body, "released");
  EXPECT_EQ(second.get().body, "released");
}

TEST_F(ServerTest, TheHandshakeDeadlineClosesOnlyAConnectionStillInItsHandshake) {
  Limits limits;
  limits.handshake_deadline = 1s;
  StartServer(limits);
  RawTls established(server_->port(), "http/1.1");
  IdleTcp stalled(server_->port());
  // Closed once the deadline has passed, not before. The server may take the connection a
  // moment before the client's connect returns to it, hence a little slack below; the slack
  // after it is generous, for a loaded machine.
  std::optional<std::chrono::steady_clock::duration> closed = stalled.TimeToClose();
  ASSERT_TRUE(closed.has_value()) << "still open after 20 s";
  EXPECT_GE(*closed, limits.handshake_deadline - 100ms);
  EXPECT_LE(*closed, limits.handshake_deadline + 2s);
  // As old as the stalled one, and served: the deadline bounds the handshake only.
  established.Send("GET /echo HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  std::optional<std::string> answer = established.ReadUntilClosed();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *answer;
}

TEST_F(ServerTest, AClientThatDoesNotReadItsAnswerIsClosedAtTheWriteDeadline) {
  Limits limits;
  limits.write_deadline = 1s;
  limits.max_connections = 1;
  StartServer(limits);
  for (bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    // At the cap of one, the previous round's last client must be gone before the next connects.
    ASSERT_TRUE(Eventually([&] { return server_->open_connections() == 0; }))
        << server_->open_connections();
    {
      // Idle between requests for longer than the deadline: the deadline bounds writes only.
      Client kept(http2);
      ASSERT_EQ(kept.Do(Url("/large")).body.size(), kLargeAnswer);
      std::this_thread::sleep_for(limits.write_deadline + 500ms);
      Answer again = kept.Do(Url("/echo"));
      EXPECT_EQ(again.status, 200);
      EXPECT_EQ(again.connects, 0) << "the idle connection was closed";
    }
    ASSERT_TRUE(Eventually([&] { return server_->open_connections() == 0; }));

    // Asks for the large answer and reads none of it (a small receive buffer, and for HTTP/2
    // windows that let the server send it all): the server's write stalls.
    testing::internal::CaptureStderr();
    RawTls stalled(server_->port(), http2 ? "h2" : "http/1.1", 64 * 1024);
    std::optional<Http2Streams> h2;
    if (http2) {
      h2.emplace(stalled, std::numeric_limits<int32_t>::max());
      h2->OpenGet("/large");
      h2->Send();
    } else {
      stalled.Send("GET /large HTTP/1.1\r\nHost: localhost\r\n\r\n");
    }
    auto asked = std::chrono::steady_clock::now();
    bool closed = Eventually([&] { return server_->open_connections() == 0; });
    auto took = std::chrono::steady_clock::now() - asked;
    std::string noted = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(closed) << "still open after 10 s";
    // Not before the deadline, and near it: the slack is generous, for a loaded machine.
    EXPECT_GE(took, limits.write_deadline);
    EXPECT_LE(took, limits.write_deadline + 3s);
    EXPECT_THAT(noted, testing::HasSubstr("http: write to 127.0.0.1:"));
    EXPECT_THAT(noted, testing::HasSubstr(" not done within 1000ms; connection closed\n"));
    // The slot is free: a newcomer is served at the cap of one.
    EXPECT_EQ(Client(http2).Do(Url("/echo")).status, 200);
  }
}

// The floor of TLS 1.2 is the context's own: the system's OpenSSL configuration may allow
// older protocols, or refuse them for reasons of its own (here a TLS 1.1 client would find no
// common cipher suite anyway). A client that offers TLS 1.0 and 1.1 only, at the lowest
// security level, is refused for its protocol version.
TEST_F(ServerTest, ProtocolsBeforeTls12AreRefused) {
  Result<SslCtxPtr> ctx = NewServerTlsContext(LocalMaterial(true));
  ASSERT_TRUE(ctx.has_value()) << ctx.error().message;
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx->get()), TLS1_2_VERSION);

  StartServer();
  asio::ssl::context client = RawTls::ClientContext();
  SSL_CTX_set_security_level(client.native_handle(), 0);
  ASSERT_EQ(SSL_CTX_set_min_proto_version(client.native_handle(), TLS1_VERSION), 1);
  ASSERT_EQ(SSL_CTX_set_max_proto_version(client.native_handle(), TLS1_1_VERSION), 1);
  ASSERT_EQ(SSL_CTX_set_cipher_list(client.native_handle(), "ALL@SECLEVEL=0"), 1);
  asio::io_context io;
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, client);
  stream.lowest_layer().connect(
      {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server_->port())});
  boost::system::error_code ec;
  stream.handshake(asio::ssl::stream_base::client, ec);
  ASSERT_TRUE(ec) << "a TLS 1.1 handshake completed";
  EXPECT_EQ(ec.category(), asio::error::get_ssl_category()) << ec.message();
  EXPECT_EQ(ERR_GET_REASON(static_cast<unsigned long>(ec.value())),
            SSL_R_TLSV1_ALERT_PROTOCOL_VERSION)
      << ec.message();
}

TEST_F(ServerTest, TlsMaterialThatDoesNotFormAServerIdentityIsRefused) {
  const fs::path& dir = g_certs;
  auto read = [&](const char* f) { return ReadWholeFile(dir / f).value(); };
  struct Case {
    const char* name;
    std::string cert, key;
    const char* error;  // empty: accepted
  } cases[] = {
      {"local API", read("localhost/server.pem"), read("localhost/server.key"), ""},
      {"launcher chain, PKCS#1 key", read("webhost/server.pem"), read("webhost/server.key"), ""},
      {"no certificate", "junk", read("localhost/server.key"),
       "tls: failed to find any PEM data in certificate input"},
      {"no key", read("localhost/server.pem"), "junk",
       "tls: failed to find any PEM data in key input"},
      {"key of another certificate", read("localhost/server.pem"), read("webhost/server.key"),
       "tls: private key does not match public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsMaterial m{c.cert, c.key, read("localhost/ca.crt"), true};
    auto ctx = NewServerTlsContext(m);
    if (*c.error) {
      ASSERT_FALSE(ctx.has_value());
      EXPECT_EQ(ctx.error().message, c.error);
    } else {
      EXPECT_TRUE(ctx.has_value()) << ctx.error().message;
    }
  }
  // A block that does not parse is skipped; the blocks around it still count.
  std::string pem = read("localhost/ca.crt") +
                    "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n" +
                    read("webhost/ca.crt");
  auto certs = ParseCertificates(pem);
  EXPECT_EQ(certs.size(), 2u);
  for (X509* c : certs) X509_free(c);
}

// The certificates a client receives: a certificate given alone goes out with the
// intermediates found among the trusted certificates, one given with its chain as given; the
// self-signed root is never sent.
TEST_F(ServerTest, TheServerSendsItsCertificateChain) {
  auto read = [](const char* f) { return ReadWholeFile(g_certs / f).value(); };
  const std::string launcher_chain = read("webhost/server.pem");
  const std::string launcher_leaf = launcher_chain.substr(
      0, launcher_chain.find("-----END CERTIFICATE-----") + sizeof("-----END CERTIFICATE-----"));
  struct Case {
    const char* name;
    std::string cert, key, trusted;
    int sent;
  } cases[] = {
      {"certificate alone, issued by a trusted root", read("localhost/server.pem"),
       read("localhost/server.key"), read("localhost/ca.crt"), 1},
      {"certificate alone, its intermediate trusted", launcher_leaf, read("webhost/server.key"),
       read("webhost/intermediate.crt") + read("webhost/root.crt"), 2},
      {"certificate with its intermediate", launcher_chain, read("webhost/server.key"),
       read("webhost/ca.crt"), 2},
      {"certificate alone, its issuer unknown", read("localhost/server.pem"),
       read("localhost/server.key"), read("webhost/ca.crt"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server_ctx = NewServerTlsContext(TlsMaterial{c.cert, c.key, c.trusted, false});
    ASSERT_TRUE(server_ctx.has_value()) << server_ctx.error().message;
    // Both ends in memory, the handshake driven by turns.
    SslCtxPtr client_ctx(SSL_CTX_new(TLS_client_method()));
    SSL* server = SSL_new(server_ctx.value().get());
    SSL* client = SSL_new(client_ctx.get());
    BIO *server_io = nullptr, *client_io = nullptr;
    BIO_new_bio_pair(&server_io, 0, &client_io, 0);
    SSL_set_bio(server, server_io, server_io);
    SSL_set_bio(client, client_io, client_io);
    SSL_set_accept_state(server);
    SSL_set_connect_state(client);
    bool done = false;
    for (int turn = 0; turn < 20 && !done; ++turn) {
      int c_rc = SSL_do_handshake(client);
      int s_rc = SSL_do_handshake(server);
      done = c_rc == 1 && s_rc == 1;
    }
    ASSERT_TRUE(done);
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(client);
    EXPECT_EQ(chain == nullptr ? 0 : sk_X509_num(chain), c.sent);
    SSL_free(client);
    SSL_free(server);
  }
}

}  // namespace
}  // namespace tally::httpd
