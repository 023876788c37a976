// HTTP/1.1 over one TLS connection with Boost.Beast: requests in turn, kept alive as the
// client asks.
#include <array>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cassert>
#include <optional>

#include "service/http/connection.h"
#include "service/http/connection_table.h"

namespace tally::httpd::internal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using boost::system::error_code;

// Lives on its connection's strand: every member is called there, so the session's state needs
// no lock. A handler's answer comes back from its handler thread by a post to the strand.
// Debug builds assert the strand at each entry.
class Http1Session : public std::enable_shared_from_this<Http1Session> {
 public:
  Http1Session(std::shared_ptr<TlsStream> stream, std::shared_ptr<ConnectionSlot> slot,
               std::string remote, std::shared_ptr<const ConnectionEnv> env)
      : stream_(std::move(stream)),
        slot_(std::move(slot)),
        remote_(std::move(remote)),
        local_(LocalAddressText(*stream_)),
        env_(std::move(env)),
        write_deadline_(stream_, remote_, env_->limits.write_deadline) {}

  ~Http1Session() { env_->limiter->Forget(remote_); }

  void ReadHeader() {
    assert(RunningOnStrand(*stream_));
    EndServing();
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(env_->limits.max_header_bytes));
    parser_->body_limit(env_->limits.max_body_bytes);
    bhttp::async_read_header(
        *stream_, buffer_, *parser_,
        [self = shared_from_this()](error_code ec, size_t) { self->OnHeader(ec); });
  }

 private:
  void OnHeader(error_code ec) {
    assert(RunningOnStrand(*stream_));
    if (ec) return OnReadError(ec);
    auto& req = parser_->get();
    if (req.version() >= 11 && beast::iequals(req[bhttp::field::expect], "100-continue")) {
      // The client waits for this before it sends the body.
      auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_,
                                                                       req.version());
      write_deadline_.Arm();
      bhttp::async_write(*stream_, *cont,
                         [self = shared_from_this(), cont](error_code wec, size_t) {
                           self->write_deadline_.Disarm();
                           if (wec) return self->Close(false);
                           self->ReadBody();
                         });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    if (parser_->is_done()) return Dispatch();  // no body: nothing more to wait for
    bhttp::async_read(*stream_, buffer_, *parser_,
                      [self = shared_from_this()](error_code ec, size_t) {
                        if (ec) return self->OnReadError(ec);
                        self->Dispatch();
                      });
  }

  void OnReadError(error_code ec) {
    if (ec == bhttp::error::end_of_stream) return Close(true);  // closed between requests
    if (ec == bhttp::error::header_limit) {
      return SendErrorAndClose(431, "431 Request Header Fields Too Large");
    }
    if (ec == bhttp::error::body_limit)
      return SendErrorAndClose(413, "413 Request Entity Too Large");
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
      return SendErrorAndClose(400, "400 Bad Request");  // malformed request
    }
    Close(false);  // the transport failed or the peer went away
  }

  void Dispatch() {
    assert(RunningOnStrand(*stream_));
    auto& msg = parser_->get();
    keep_alive_ = msg.keep_alive();
    auto req = std::make_shared<HttpRequest>();
    req->method = std::string(msg.method_string());
    req->target = std::string(msg.target());
    req->proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    req->remote_addr = remote_;
    req->local_addr = local_;
    for (const auto& field : msg) req->headers.Add(field.name_string(), field.value());
    req->body = std::move(msg.body());
    auto target = ParseTarget(req->target);
    if (!target) return SendErrorAndClose(400, "400 Bad Request");
    req->path = std::move(target->path);
    req->raw_query = std::move(target->raw_query);
    std::string method = req->method;
    serving_ = true;  // until its answer is written
    slot_->RequestStarted();
    const Router::Entry* rest = nullptr;
    if (env_->router) {
      // Routed here: what never waits is answered without leaving the strand.
      HttpResponse res;
      rest = BeginOnStrand(*env_, *req, res);
      if (rest == nullptr) return Write(method, std::move(res));
    }
    auto self = shared_from_this();
    bool queued = RunOnPool(
        env_, std::move(req),
        [self, method](HttpResponse res) {
          TlsStream& s = *self->stream_;
          asio::post(s.get_executor(), [self, method, res = std::move(res)]() mutable {
            self->Write(method, std::move(res));
          });
        },
        rest);
    if (!queued) {
      HttpResponse busy;
      WriteTextError(busy, 503, "Service Unavailable");
      Write(method, std::move(busy));
    }
  }

  void Write(const std::string& method, HttpResponse res, bool close = false) {
    assert(RunningOnStrand(*stream_));
    auto out = std::make_shared<bhttp::response<bhttp::string_body>>();
    unsigned version = parser_ ? parser_->get().version() : 11;
    out->version(version == 10 ? 10 : 11);
    out->result(static_cast<unsigned>(res.status));
    for (const auto& [name, value] : res.headers.fields()) {
      if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Connection") ||
          beast::iequals(name, "Transfer-Encoding")) {
        continue;  // framing is ours
      }
      out->insert(name, value);
    }
    bool no_content = res.status == 204 || res.status == 304 || res.status < 200;
    if (!no_content) out->content_length(res.body.size());
    if (!IsBodiless(method, res.status)) out->body() = std::move(res.body);
    bool keep = keep_alive_ && !close;
    out->keep_alive(keep);
    write_deadline_.Arm();
    bhttp::async_write(*stream_, *out,
                       [self = shared_from_this(), out, keep, close](error_code ec, size_t) {
                         assert(RunningOnStrand(*self->stream_));
                         self->write_deadline_.Disarm();
                         if (ec) return self->Close(false);
                         self->EndServing();  // a lingering connection may be closed for room
                         if (close) return self->Linger();
                         if (!keep) return self->Close(true);
                         self->ReadHeader();
                       });
  }

  // The answer is written: the connection no longer holds a request.
  void EndServing() {
    if (!serving_) return;
    serving_ = false;
    slot_->RequestEnded();
  }

  // After refusing a request whose rest may still be on its way: ends our direction, then
  // reads and drops what comes until the client closes, so the client reads the answer
  // instead of a reset. The bytes dropped are bounded.
  void Linger() {
    error_code ignored;
    stream_->lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    Drain();
  }

  void Drain() {
    assert(RunningOnStrand(*stream_));
    if (drained_ > env_->limits.max_body_bytes + env_->limits.max_header_bytes) {
      return Close(false);
    }
    stream_->async_read_some(asio::buffer(drain_buf_),
                             [self = shared_from_this()](error_code ec, size_t n) {
                               if (ec) return self->Close(false);
                               self->drained_ += n;
                               self->Drain();
                             });
  }

  void SendErrorAndClose(int status, std::string_view text) {
    HttpResponse res;
    res.status = status;
    res.headers.Set("Content-Type", "text/plain; charset=utf-8");
    res.body.assign(text);
    keep_alive_ = false;
    Write("", std::move(res), true);
  }

  // Ends the connection; `graceful` sends the TLS close first.
  void Close(bool graceful) {
    if (!graceful) {
      error_code ignored;
      stream_->lowest_layer().close(ignored);
      return;
    }
    write_deadline_.Arm();  // the close_notify is a write too
    stream_->async_shutdown([self = shared_from_this()](error_code) {
      self->write_deadline_.Disarm();
      error_code ignored;
      self->stream_->lowest_layer().close(ignored);
    });
  }

  std::shared_ptr<TlsStream> stream_;
  const std::shared_ptr<ConnectionSlot> slot_;
  const std::string remote_;
  const std::string local_;  // this machine's end, for the handlers
  const std::shared_ptr<const ConnectionEnv> env_;
  WriteDeadline write_deadline_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bool keep_alive_ = true;
  std::array<char, 16 * 1024> drain_buf_{};
  size_t drained_ = 0;
  bool serving_ = false;  // a request of this connection is in hand
};

}  // namespace

void StartHttp1(std::shared_ptr<TlsStream> stream, std::shared_ptr<ConnectionSlot> slot,
                std::string remote, std::shared_ptr<const ConnectionEnv> env) {
  std::make_shared<Http1Session>(std::move(stream), std::move(slot), std::move(remote),
                                 std::move(env))
      ->ReadHeader();
}

}  // namespace tally::httpd::internal
