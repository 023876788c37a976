// HTTP/2 over one TLS connection: nghttp2 does the framing, HPACK and flow control; this file
// moves bytes between it and the stream and runs each request's handler on the handler pool
// (unless it answers from memory), so the streams of one connection are served concurrently.
#include <nghttp2/nghttp2.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cassert>
#include <cctype>
#include <map>
#include <vector>

#include "common/mutex.h"
#include "service/http/connection.h"
#include "service/http/connection_table.h"

namespace tally::httpd::internal {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// HPACK's per-field overhead, counted into the header limit as the protocol counts a list.
constexpr size_t kFieldOverhead = 32;
// Output is gathered up to this size before one write.
constexpr size_t kWriteChunk = 64 * 1024;
// CONTINUATION frames after one HEADERS frame: a 64 KiB header list fits in four 16 KiB
// frames (the default frame size); more is a flood.
constexpr size_t kMaxContinuations = 8;

bool IsConnectionHeader(std::string_view lower) {
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade" || lower == "content-length";
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

nghttp2_nv Field(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

// Lives on its connection's strand: every member is called there (the nghttp2 callbacks too,
// from inside nghttp2_session_mem_recv), so the session's state needs no lock. The one
// exception is Finished, called on a handler thread, which hands the answer over under
// finished_mu_ and posts the rest to the strand. Debug builds assert the strand at each entry.
class Http2Session : public std::enable_shared_from_this<Http2Session> {
 public:
  Http2Session(std::shared_ptr<TlsStream> stream, std::shared_ptr<ConnectionSlot> slot,
               std::string remote, std::shared_ptr<const ConnectionEnv> env)
      : stream_(std::move(stream)),
        slot_(std::move(slot)),
        remote_(std::move(remote)),
        local_(LocalAddressText(*stream_)),
        env_(std::move(env)),
        write_deadline_(stream_, remote_, env_->limits.write_deadline) {}

  ~Http2Session() {
    if (session_ != nullptr) nghttp2_session_del(session_);
    env_->limiter->Forget(remote_);
  }

  void Start() {
    assert(RunningOnStrand(*stream_));
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamClose);
    const Limits& l = env_->limits;
    // Header memory of the connection: the decoder's table is bounded by the size we announce
    // below, the encoder's by this option whatever the client announces, and a header block
    // may not be spread over more CONTINUATION frames than a full header list needs.
    nghttp2_option* options = nullptr;
    nghttp2_option_new(&options);
    nghttp2_option_set_max_deflate_dynamic_table_size(options, l.header_table_bytes);
    nghttp2_option_set_max_continuations(options, kMaxContinuations);
    int rv = nghttp2_session_server_new2(&session_, cbs, this, options);
    nghttp2_option_del(options);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) {
      session_ = nullptr;
      return Close();
    }
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, l.max_concurrent_streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(l.max_header_bytes)},
        {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, l.header_table_bytes},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    // A client's first frames often come with its last handshake flight: their answers leave
    // with our SETTINGS in one write.
    if (!ReadBuffered()) return Flush();
    Flush();
    Read();
  }

 private:
  // One request stream. Held by the session's table while the stream is open and by the
  // handler task while its handler runs.
  struct Stream {
    int32_t id = 0;
    HttpRequest req;
    std::string authority;
    size_t header_bytes = 0;
    int early_status = 0;  // 400, 413 or 431: answered without a handler
    bool dispatched = false;
    bool closed = false;
    HttpResponse res;  // the answer being sent
    size_t sent = 0;
  };

  static Http2Session& Self(void* user_data) { return *static_cast<Http2Session*>(user_data); }

  Stream* Find(int32_t id) {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session_, id));
  }

  static int OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* ud) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Http2Session& self = Self(ud);
    auto stream = std::make_shared<Stream>();
    stream->id = frame->hd.stream_id;
    stream->req.proto = "HTTP/2.0";
    stream->req.remote_addr = self.remote_;
    stream->req.local_addr = self.local_;
    self.streams_[stream->id] = stream;
    nghttp2_session_set_stream_user_data(session, stream->id, stream.get());
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
    Http2Session& self = Self(ud);
    Stream* s = self.Find(frame->hd.stream_id);
    if (s == nullptr || s->early_status != 0) return 0;
    const size_t field = namelen + valuelen + kFieldOverhead;
    const Limits& l = self.env_->limits;
    if (s->header_bytes + field > l.max_header_bytes ||
        self.header_bytes_ + field > l.max_connection_header_bytes) {
      s->early_status = 431;  // what the stream held so far is kept until it ends
      return 0;
    }
    s->header_bytes += field;
    self.header_bytes_ += field;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      s->req.method = v;
    } else if (n == ":path") {
      s->req.target = v;
    } else if (n == ":authority") {
      s->authority = v;
    } else if (!n.empty() && n.front() != ':') {
      s->req.headers.Add(n, v);
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                         void* ud) {
    Http2Session& self = Self(ud);
    Stream* s = self.Find(id);
    if (s == nullptr || s->early_status != 0) return 0;  // the data is dropped
    const Limits& l = self.env_->limits;
    if (s->req.body.size() + len > l.max_body_bytes ||
        self.body_bytes_ + len > l.max_connection_body_bytes) {
      s->early_status = 413;
      self.Answer(*s);
      return 0;
    }
    s->req.body.append(reinterpret_cast<const char*>(data), len);
    self.body_bytes_ += len;
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    Http2Session& self = Self(ud);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Stream* s = self.Find(frame->hd.stream_id);
    if (s == nullptr) return 0;
    if (s->early_status != 0 || (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      self.Answer(*s);
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* ud) {
    Http2Session& self = Self(ud);
    auto it = self.streams_.find(id);
    if (it == self.streams_.end()) return 0;
    it->second->closed = true;
    self.body_bytes_ -= std::min(self.body_bytes_, it->second->req.body.size());
    self.ReleaseHeaders(*it->second);
    self.streams_.erase(it);
    return 0;
  }

  // The header fields of `s` leave the connection's count (handed to its handler, or gone).
  void ReleaseHeaders(Stream& s) {
    header_bytes_ -= std::min(header_bytes_, s.header_bytes);
    s.header_bytes = 0;
  }

  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* s = static_cast<Stream*>(source->ptr);
    size_t n = std::min(length, s->res.body.size() - s->sent);
    std::copy_n(s->res.body.data() + s->sent, n, buf);
    s->sent += n;
    if (s->sent == s->res.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // The request of `s` is complete (or refused early): answer it now or hand it to a handler.
  void Answer(Stream& s) {
    if (s.dispatched) return;
    s.dispatched = true;
    std::shared_ptr<Stream> stream = streams_.at(s.id);
    if (s.early_status == 0) {
      auto target = ParseTarget(s.req.target);
      if (!target) {
        s.early_status = 400;
      } else {
        s.req.path = std::move(target->path);
        s.req.raw_query = std::move(target->raw_query);
      }
    }
    if (s.early_status != 0) {
      HttpResponse res;
      WriteTextError(res, s.early_status,
                     s.early_status == 431   ? "Request Header Fields Too Large"
                     : s.early_status == 413 ? "Request Entity Too Large"
                                             : "Bad Request");
      return Submit(*stream, std::move(res));
    }
    if (!s.authority.empty() && !s.req.headers.Has("Host")) s.req.headers.Add("Host", s.authority);
    // The handler gets its own request; the stream keeps what the answer needs.
    auto req = std::make_shared<HttpRequest>(std::move(s.req));
    s.req = HttpRequest();
    s.req.method = req->method;
    body_bytes_ -= std::min(body_bytes_, req->body.size());
    ReleaseHeaders(s);
    const Router::Entry* rest = nullptr;
    if (env_->router) {
      // Routed here: what never waits is answered without leaving the strand (the caller
      // flushes it).
      HttpResponse res;
      rest = BeginOnStrand(*env_, *req, res);
      if (rest == nullptr) return Submit(*stream, std::move(res));
    }
    auto self = shared_from_this();
    // Counted before the handler can run, so no one sees it running on an idle connection;
    // ended when its answer is handed to nghttp2.
    slot_->RequestStarted();
    bool queued = RunOnPool(
        env_, std::move(req),
        [self, stream](HttpResponse res) { self->Finished(std::move(stream), std::move(res)); },
        rest);
    if (!queued) {
      slot_->RequestEnded();
      HttpResponse busy;
      WriteTextError(busy, 503, "Service Unavailable");
      Submit(*stream, std::move(busy));
    }
  }

  // From a handler thread: the answer joins those waiting for the connection's task, which is
  // woken once for all that finish meanwhile, so they leave in one write.
  void Finished(std::shared_ptr<Stream> stream, HttpResponse res) EXCLUDES(finished_mu_) {
    {
      MutexLock lock(&finished_mu_);
      finished_.emplace_back(std::move(stream), std::move(res));
      if (drain_posted_) return;
      drain_posted_ = true;
    }
    asio::post(stream_->get_executor(), [self = shared_from_this()] { self->SubmitFinished(); });
  }

  void SubmitFinished() EXCLUDES(finished_mu_) {
    assert(RunningOnStrand(*stream_));
    std::vector<std::pair<std::shared_ptr<Stream>, HttpResponse>> batch;
    {
      MutexLock lock(&finished_mu_);
      batch.swap(finished_);
      drain_posted_ = false;
    }
    for (auto& [stream, res] : batch) {
      Submit(*stream, std::move(res));
      slot_->RequestEnded();
    }
    Flush();
  }

  void Submit(Stream& s, HttpResponse res) {
    if (s.closed || session_ == nullptr) return;  // the client reset the stream meanwhile
    s.res = std::move(res);
    std::vector<std::string> texts;
    texts.reserve(2 * s.res.headers.fields().size() + 4);
    std::vector<nghttp2_nv> nva;
    texts.push_back(":status");
    texts.push_back(std::to_string(s.res.status));
    for (const auto& [name, value] : s.res.headers.fields()) {
      std::string lower = ToLower(name);
      if (IsConnectionHeader(lower)) continue;
      texts.push_back(std::move(lower));
      texts.push_back(value);
    }
    int status = s.res.status;
    if (status != 204 && status != 304 && status >= 200) {
      texts.push_back("content-length");
      texts.push_back(std::to_string(s.res.body.size()));
    }
    for (size_t i = 0; i < texts.size(); i += 2) nva.push_back(Field(texts[i], texts[i + 1]));
    if (IsBodiless(s.req.method, status) || s.res.body.empty()) {
      nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), nullptr);
    } else {
      nghttp2_data_provider provider;
      provider.source.ptr = &s;
      provider.read_callback = ReadBody;
      nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), &provider);
    }
  }

  void Read() {
    stream_->async_read_some(
        asio::buffer(read_buf_),
        [self = shared_from_this()](error_code ec, size_t n) { self->OnRead(ec, n); });
  }

  void OnRead(error_code ec, size_t n) {
    assert(RunningOnStrand(*stream_));
    if (ec) return Close();  // the peer went away or the transport failed
    if (!Receive(n) || !ReadBuffered()) return Flush();
    Flush();
    if (nghttp2_session_want_read(session_) != 0 && !broken_) Read();
  }

  // The records a client sends one after another (a HEADERS frame each) usually arrive
  // together: those already whole in the TLS input are read at once, without the socket, so
  // that their answers leave in one write instead of one write each. False on malformed input.
  bool ReadBuffered() {
    while (nghttp2_session_want_read(session_) != 0 && WholeRecordBuffered()) {
      const int got = SSL_read(stream_->native_handle(), read_buf_.data(),
                               static_cast<int>(read_buf_.size()));
      // Nothing readable (a record that carried no data, or the peer's close): the stream's
      // own read takes it up next and sees what the library saw.
      if (got <= 0) {
        ERR_clear_error();
        return true;
      }
      if (!Receive(static_cast<size_t>(got))) return false;
    }
    return true;
  }

  // Hands `n` bytes of read_buf_ to nghttp2; false on malformed input, after which only the
  // GOAWAY nghttp2 queued is sent.
  bool Receive(size_t n) {
    ssize_t rv = nghttp2_session_mem_recv(session_, read_buf_.data(), n);
    if (rv >= 0) return true;
    nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
    broken_ = true;
    return false;
  }

  // True when the TLS input holds decrypted bytes, or a whole record the stream has taken from
  // the socket and not yet read: a read of it needs no wait. Looks at the buffered bytes in
  // place (the library's read side of the stream's buffer pair).
  bool WholeRecordBuffered() {
    SSL* ssl = stream_->native_handle();
    if (SSL_pending(ssl) > 0) return true;
    char* data = nullptr;
    const int have = BIO_nread0(SSL_get_rbio(ssl), &data);
    constexpr int kHeader = 5;  // type, version, length
    if (have < kHeader || data == nullptr) return false;
    const int length = (static_cast<unsigned char>(data[3]) << 8) |
                       static_cast<unsigned char>(data[4]);
    return have >= kHeader + length;
  }

  // Writes what nghttp2 has to send; one write at a time.
  void Flush() {
    if (writing_ || closed_) return;
    out_.clear();
    while (out_.size() < kWriteChunk) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        broken_ = true;
        break;
      }
      if (n == 0) break;
      out_.insert(out_.end(), data, data + n);
    }
    if (out_.empty()) {
      if (broken_ ||
          (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0)) {
        Close();
      }
      return;
    }
    writing_ = true;
    write_deadline_.Arm();
    asio::async_write(*stream_, asio::buffer(out_),
                      [self = shared_from_this()](error_code ec, size_t) {
                        assert(RunningOnStrand(*self->stream_));
                        self->write_deadline_.Disarm();
                        self->writing_ = false;
                        if (ec) return self->Close();
                        self->Flush();
                      });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    stream_->lowest_layer().close(ignored);
  }

  std::shared_ptr<TlsStream> stream_;
  const std::shared_ptr<ConnectionSlot> slot_;
  const std::string remote_;
  const std::string local_;  // this machine's end, for the handlers
  const std::shared_ptr<const ConnectionEnv> env_;
  WriteDeadline write_deadline_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;  // open request streams
  size_t body_bytes_ = 0;    // request bodies held for streams not yet handed to a handler
  size_t header_bytes_ = 0;  // header fields held for streams not yet handed to a handler
  std::array<uint8_t, 16 * 1024> read_buf_{};
  std::vector<uint8_t> out_;
  bool writing_ = false;
  bool broken_ = false;  // a protocol error: flush what is queued, then close
  bool closed_ = false;

  // Answers handed back by handler threads, waiting for the strand.
  Mutex finished_mu_;
  std::vector<std::pair<std::shared_ptr<Stream>, HttpResponse>> finished_ GUARDED_BY(finished_mu_);
  bool drain_posted_ GUARDED_BY(finished_mu_) = false;
};

}  // namespace

void StartHttp2(std::shared_ptr<TlsStream> stream, std::shared_ptr<ConnectionSlot> slot,
                std::string remote, std::shared_ptr<const ConnectionEnv> env) {
  std::make_shared<Http2Session>(std::move(stream), std::move(slot), std::move(remote),
                                 std::move(env))
      ->Start();
}

}  // namespace tally::httpd::internal
