#include "service/http/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "common/log.h"
#include "service/http/connection.h"
#include "service/http/connection_table.h"

namespace tally::httpd {

namespace asio = boost::asio;
using asio::ip::tcp;
using internal::ConnectionEnv;
using internal::ConnectionSlot;
using internal::ConnectionTable;
using internal::TlsStream;

namespace {

using internal::AddressText;

// Accept errors that pass (descriptors or memory short for a moment): retried after a pause.
bool IsTemporary(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::try_again ||
         ec == asio::error::interrupted;
}

}  // namespace

struct HttpsServer::Impl {
  enum class State { kStarting, kListening, kStopped };

  Impl(ServerOptions opts, TlsMaterial mat, ServeFunc serve, ThreadPool& pool,
       IPRateLimiter& limiter)
      : options(std::move(opts)), material(std::move(mat)) {
    auto e = std::make_shared<ConnectionEnv>();
    if (const auto* routed = serve.target<RoutedServe>()) e->router = routed->router();
    e->serve = std::move(serve);
    e->pool = &pool;
    e->limiter = &limiter;
    e->limits = options.limits;
    env = std::move(e);
    connections =
        std::make_shared<ConnectionTable>(std::max<size_t>(options.limits.max_connections, 1));
  }

  ~Impl() {
    io.stop();
    for (std::thread& t : threads) t.join();
    boost::system::error_code ignored;
    acceptor.close(ignored);
    // Handlers still running post their answers into the stopped context; wait for them so
    // that nothing touches the context once it is gone.
    env->WaitIdle();
  }

  void Listen();
  void Accept();
  // Takes a new connection through the connection cap and its TLS handshake to its session.
  void Handshake(std::shared_ptr<TlsStream> stream, std::string remote);
  void Fail(const std::string& error);
  void SetState(State s) {
    MutexLock lock(&state_mu);
    state = s;
    state_cv.notify_all();
  }

  const ServerOptions options;
  const TlsMaterial material;
  std::shared_ptr<ConnectionEnv> env;
  std::shared_ptr<ConnectionTable> connections;
  std::optional<asio::ssl::context> tls;  // before io: sessions destroyed with io use it
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer retry{io};
  std::chrono::milliseconds backoff{0};
  std::vector<std::thread> threads;

  std::atomic<int> bound_port{0};
  Mutex state_mu;
  std::condition_variable state_cv;
  State state GUARDED_BY(state_mu) = State::kStarting;
};

void HttpsServer::Impl::Fail(const std::string& error) {
  boost::system::error_code ignored;
  acceptor.close(ignored);
  TLOG("ListenAndServeTLS2: {}", error);
  TLOG("HTTPS server stopped.");
  SetState(State::kStopped);
}

void HttpsServer::Impl::Listen() {
  TLOG("{} SSL listenning at port {}\n", options.verify_client ? "truely" : "plain", options.port);
  auto ctx = NewServerTlsContext(material);
  if (!ctx) return Fail(ctx.error().message);
  tls.emplace(ctx.value().release());

  boost::system::error_code ec;
  asio::ip::address address = asio::ip::make_address(options.address, ec);
  if (ec) return Fail(fmt::format("listen tcp {}: {}", options.address, ec.message()));
  tcp::endpoint endpoint(address, static_cast<unsigned short>(options.port));
  const std::string where = AddressText(endpoint);
  acceptor.open(endpoint.protocol(), ec);
  if (address.is_v6() && address.is_unspecified()) {
    // The IPv6 wildcard also takes IPv4 peers (dual stack); without IPv6 on the machine the
    // IPv4 wildcard serves alone.
    if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      acceptor.close(ec);
      endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(options.port));
      acceptor.open(tcp::v4(), ec);
    }
  } else if (!ec && address.is_v6()) {
    acceptor.set_option(asio::ip::v6_only(true), ec);  // that IPv6 address only
  }
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return Fail(fmt::format("listen tcp {}: socket: {}", where, ec.message()));
  acceptor.bind(endpoint, ec);
  if (ec) return Fail(fmt::format("listen tcp {}: bind: {}", where, ec.message()));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(fmt::format("listen tcp {}: listen: {}", where, ec.message()));
  bound_port = acceptor.local_endpoint(ec).port();
  SetState(State::kListening);
  Accept();
}

void HttpsServer::Impl::Accept() {
  acceptor.async_accept(
      asio::make_strand(io), [this](boost::system::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted) return;  // the server is going away
        if (ec) {
          if (!IsTemporary(ec)) {
            return Fail(fmt::format("accept tcp :{}: {}", options.port, ec.message()));
          }
          backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)),
                             std::chrono::milliseconds(1000));
          std::fprintf(stderr, "%shttp: Accept error: %s; retrying in %lldms\n",
                       Log::DatePrefix().c_str(), ec.message().c_str(),
                       static_cast<long long>(backoff.count()));
          retry.expires_after(backoff);
          retry.async_wait([this](boost::system::error_code wait_ec) {
            if (!wait_ec) Accept();
          });
          return;
        }
        backoff = std::chrono::milliseconds(0);
        boost::system::error_code peer_ec;
        tcp::endpoint peer = socket.remote_endpoint(peer_ec);
        if (!peer_ec) {
          socket.set_option(tcp::no_delay(true), peer_ec);
          Handshake(std::make_shared<TlsStream>(std::move(socket), *tls), AddressText(peer));
        }
        Accept();
      });
}

void HttpsServer::Impl::Handshake(std::shared_ptr<TlsStream> stream, std::string remote) {
  std::shared_ptr<ConnectionSlot> slot = connections->Admit(stream);
  if (!slot) {
    // Every connection is serving a request: the newcomer is the one turned away.
    boost::system::error_code ignored;
    stream->lowest_layer().close(ignored);
    return;
  }
  // The handshake deadline closes the socket, which ends the handshake with an error. The
  // timer only holds a weak handle, so a finished connection is not kept for it.
  auto deadline =
      std::make_shared<asio::steady_timer>(stream->get_executor(), env->limits.handshake_deadline);
  auto expired = std::make_shared<bool>(false);
  deadline->async_wait(
      [weak = std::weak_ptr<TlsStream>(stream), expired](boost::system::error_code ec) {
        std::shared_ptr<TlsStream> s = weak.lock();
        if (ec || !s) return;
        *expired = true;
        boost::system::error_code ignored;
        s->lowest_layer().close(ignored);
      });
  TlsStream& s = *stream;
  s.async_handshake(
      asio::ssl::stream_base::server,
      [stream = std::move(stream), slot = std::move(slot), remote = std::move(remote), env = env,
       deadline, expired](boost::system::error_code hs_ec) mutable {
        deadline->cancel();
        if (hs_ec) {
          // Noted only on standard error: no handler, no service log line.
          std::string why = *expired ? "no handshake within the deadline" : hs_ec.message();
          std::fprintf(stderr, "%shttp: TLS handshake error from %s: %s\n",
                       Log::DatePrefix().c_str(), remote.c_str(), why.c_str());
          return;
        }
        slot->HandshakeDone();
        if (SelectedProtocol(stream->native_handle()) == "h2") {
          internal::StartHttp2(std::move(stream), std::move(slot), std::move(remote), env);
        } else {
          internal::StartHttp1(std::move(stream), std::move(slot), std::move(remote), env);
        }
      });
}

ThreadPool::Options HandlerPoolOptions() {
  ThreadPool::Options options;
  options.name = "handler";
  options.min_threads = 4;
  options.max_threads = 256;
  options.max_queued = 4096;
  options.idle_timeout = std::chrono::seconds(30);
  return options;
}

HttpsServer::HttpsServer(ServerOptions options, TlsMaterial material, ServeFunc serve,
                         ThreadPool& pool, IPRateLimiter& limiter)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(material), std::move(serve), pool,
                                   limiter)) {}

HttpsServer::~HttpsServer() = default;

void HttpsServer::Start() {
  Impl* impl = impl_.get();
  asio::post(impl->io, [impl] { impl->Listen(); });
  size_t n = impl->options.io_threads;
  if (n == 0) n = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  for (size_t i = 0; i < n; ++i) {
    impl->threads.emplace_back([impl] { impl->io.run(); });
  }
}

bool HttpsServer::WaitUntilListening() {
  MutexLock lock(&impl_->state_mu);
  impl_->state_cv.wait(lock.native(), [&]() REQUIRES(impl_->state_mu) {
    return impl_->state != Impl::State::kStarting;
  });
  return impl_->state == Impl::State::kListening;
}

int HttpsServer::port() const { return impl_->bound_port.load(); }

size_t HttpsServer::open_connections() const { return impl_->connections->size(); }

namespace internal {

std::string AddressText(const tcp::endpoint& ep) {
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

std::string LocalAddressText(TlsStream& stream) {
  boost::system::error_code ec;
  tcp::endpoint local = stream.lowest_layer().local_endpoint(ec);
  return ec ? std::string() : AddressText(local);
}

// What no transport can send safely: a status outside 100-999 becomes 500, and a header field
// whose name is not a token or whose value holds a control character (a line break would
// split the answer) is dropped.
void SanitizeResponse(HttpResponse& res) {
  if (res.status < 100 || res.status > 999) {
    TLOG("http: invalid status {} from a handler", res.status);
    res = HttpResponse();
    WriteTextError(res, 500, "Internal Server Error");
    return;
  }
  auto token = [](unsigned char c) {
    return c > 0x20 && c < 0x7f &&
           std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
  };
  auto value_ok = [](unsigned char c) { return c >= 0x20 ? c != 0x7f : c == '\t'; };
  Headers clean;
  for (const auto& [name, value] : res.headers.fields()) {
    if (!name.empty() && std::all_of(name.begin(), name.end(), token) &&
        std::all_of(value.begin(), value.end(), value_ok)) {
      clean.Add(name, value);
    } else {
      TLOG("http: header field {:?} dropped from an answer", name);
    }
  }
  res.headers = std::move(clean);
}

bool RunningOnStrand(TlsStream& stream) {
  // The socket's executor is the strand it was accepted on (see Accept), or the context itself
  // for a socket made otherwise.
  TlsStream::executor_type executor = stream.get_executor();
  if (auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return strand->running_in_this_thread();
  }
  if (auto* context = executor.target<asio::io_context::executor_type>()) {
    return context->running_in_this_thread();
  }
  return true;
}

WriteDeadline::WriteDeadline(const std::shared_ptr<TlsStream>& stream, std::string remote,
                             std::chrono::milliseconds deadline)
    : deadline_(deadline), timer_(stream->get_executor()), state_(std::make_shared<State>()) {
  state_->stream = stream;
  state_->remote = std::move(remote);
}

void WriteDeadline::Arm() {
  const uint64_t write = ++state_->writes;
  state_->armed = write;
  timer_.expires_after(deadline_);
  timer_.async_wait([state = state_, write, deadline = deadline_](boost::system::error_code ec) {
    // A write that completed just as the timer fired has disarmed it: the check is on the
    // count, not only on the error.
    if (ec || state->armed != write) return;
    std::shared_ptr<TlsStream> stream = state->stream.lock();
    if (!stream) return;
    std::fprintf(stderr, "%shttp: write to %s not done within %lldms; connection closed\n",
                 Log::DatePrefix().c_str(), state->remote.c_str(),
                 static_cast<long long>(deadline.count()));
    boost::system::error_code ignored;
    stream->lowest_layer().close(ignored);
  });
}

void WriteDeadline::Disarm() {
  state_->armed = 0;
  timer_.cancel();
}

bool IsBodiless(const std::string& method, int status) {
  return method == "HEAD" || status == 204 || status == 304 || (status >= 100 && status < 200);
}

const Router::Entry* BeginOnStrand(const ConnectionEnv& env, HttpRequest& req, HttpResponse& res) {
  const Router::Entry* rest = nullptr;
  try {
    rest = env.router->Begin(req, res);
  } catch (const std::exception& e) {
    TLOG("http: panic serving {}: {}", req.remote_addr, e.what());
    res = HttpResponse();
    WriteTextError(res, 500, "Internal Server Error");
    return nullptr;
  }
  if (rest == nullptr) SanitizeResponse(res);
  return rest;
}

bool RunOnPool(const std::shared_ptr<const ConnectionEnv>& env, std::shared_ptr<HttpRequest> req,
               std::function<void(HttpResponse)> done, const Router::Entry* rest) {
  env->TaskStarted();
  const bool queued = env->pool->Post([env, req = std::move(req), done = std::move(done),
                                       rest]() mutable {
    HttpResponse res;
    try {
      if (rest != nullptr) {
        env->router->Finish(*rest, *req, res);
      } else {
        env->serve(*req, res);
      }
    } catch (const std::exception& e) {
      TLOG("http: panic serving {}: {}", req->remote_addr, e.what());
      res = HttpResponse();
      WriteTextError(res, 500, "Internal Server Error");
    }
    SanitizeResponse(res);
    done(std::move(res));
    // What the callback holds (the connection's session) goes before the task counts as
    // ended: once a server has seen its last task end, the limiter a session reports to on
    // its way out may be gone.
    done = nullptr;
    req.reset();
    env->TaskEnded();
  }).has_value();
  if (!queued) env->TaskEnded();
  return queued;
}

}  // namespace internal
}  // namespace tally::httpd
