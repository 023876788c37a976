/*
 * Sends HTTPS requests through libcurl with a client certificate, pooling easy handles per
 * host:port so their connections are reused. Create reads the CA, certificate and key PEM files
 * once, checks the key pair, initialises libcurl and builds a share handle for TLS sessions and
 * DNS answers. RoundTrip validates headers, waits for a per-host slot, takes an idle or new
 * handle, sets it up with Configure and performs the transfer. It then returns the handle to the
 * idle pool before freeing the slot. Per-handle TLS callbacks time each handshake, so a progress
 * callback can abort one that runs past its own limit.
 */
#include "common/http_client/transport.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "common/http_client/body_reader.h"
#include "common/fatal_latch.h"
#include "common/http_client/diagnostics.h"
#include "common/log.h"
#include "common/mask.h"
#include "common/read_file.h"

namespace tally::http {

using Clock = std::chrono::steady_clock;

// PEM texts, read once when the transport is made and handed to every handle without copying.
struct Transport::Material {
  // Handles receive these bytes with CURL_BLOB_NOCOPY, so the strings must stay unchanged for as
  // long as any handle can use them.
  std::string ca;
  std::string cert;
  std::string key;
};

// One easy handle with the state its TLS callbacks need. The connection a handle keeps is only
// ever used through that handle, so its SSL_CTX can point back here for the connection's life.
struct PooledHandle {
  // Owned by this struct and freed only in DestroyHandle, together with the connection it holds.
  CURL* curl = nullptr;
  // Time-out of a TLS handshake that has begun; reset before every request.
  std::chrono::milliseconds handshake_limit{0};
  // Written by OnTlsInfo and read by CheckHandshake, both during a transfer on this handle.
  bool handshaking = false;
  Clock::time_point handshake_started;
  // Set by CheckHandshake when it aborts, so RoundTrip can report a handshake timeout rather than
  // libcurl's generic abort text.
  bool handshake_timed_out = false;
};

// The share handle: TLS sessions and DNS answers shared by all easy handles, one lock per kind.
class Transport::SharedState {
 public:
  // If curl_share_init fails, share_ stays null; Create checks for this and discards the
  // transport.
  SharedState() : share_(curl_share_init()) {
    if (share_ == nullptr) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedState::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedState::Unlock);
    // The lock callbacks get `this` back, so the object must keep one address while handles use
    // it; the transport holds it by unique_ptr.
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~SharedState() {
    if (share_ != nullptr) curl_share_cleanup(share_);
  }
  CURLSH* get() const { return share_; }

 private:
  // The access mode is ignored: shared and exclusive requests take the same mutex for that kind of
  // data.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedState*>(self)->locks_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedState*>(self)->locks_[Index(data)].unlock();
  }
  // Clamps any value above CURL_LOCK_DATA_LAST to the last slot, so the index always falls inside
  // locks_, which holds LAST+1 mutexes.
  static size_t Index(curl_lock_data data) {
    return std::min(static_cast<size_t>(data), static_cast<size_t>(CURL_LOCK_DATA_LAST));
  }

  CURLSH* share_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST + 1> locks_;
};

namespace {

// Returning 0 from the password callback makes an encrypted key fail to load instead of prompting
// for a passphrase.
int NoPassphrase(char*, int, int, void*) { return 0; }

// The certificate and the private key parse and belong together.
Status CheckKeyPair(const std::string& cert_pem, const std::string& key_pem) {
  BIO* cert_bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, &NoPassphrase, nullptr);
  BIO_free(key_bio);
  // Checks run in order (certificate, key, then match), and only the first failure is reported.
  // Both objects are freed on every path; the OpenSSL free functions accept null.
  Status status = Ok();
  if (cert == nullptr) {
    status = MakeError("tls: failed to find any PEM certificate in the certificate input");
  } else if (key == nullptr) {
    status = MakeError("tls: failed to find a PEM private key in the key input");
  } else if (X509_check_private_key(cert, key) != 1) {
    status = MakeError("tls: private key does not match public key");
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  // Empties OpenSSL's per-thread error queue, so parse failures here are not picked up later by an
  // unrelated TLS call.
  ERR_clear_error();
  return status;
}

int HandleIndex() {
  // One ex_data index, allocated on first use under thread-safe static initialisation, under which
  // each SSL_CTX stores its PooledHandle.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

bool IsLoopback(const std::string& host) {
  // A textual check only: "localhost", any address starting "127.", and ::1 with or without
  // brackets. Other names are not resolved.
  return host == "localhost" || host.rfind("127.", 0) == 0 || host == "::1" || host == "[::1]";
}

std::string MethodTitle(const std::string& method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    // Keeps the first character and lower-cases the ASCII capitals after it, so "POST" becomes
    // "Post" in error text such as Post "url": ...
    out.push_back(i == 0 ? c : static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  return out;
}

// libcurl write callback. It appends each chunk and returns the full byte count, since a smaller
// return makes libcurl abort the transfer.
size_t CollectBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

std::unique_ptr<Transport> Transport::Create(const ClientConfig& config) {
  // The service log keeps its lines as they always were; a console gets "<prefix> <error>".
  auto report = [&config](std::string_view prefix, const std::string& error) {
    if (config.diagnostics == ClientConfig::Diagnostics::kStandardOutput) {
      PrintLine(PrefixedError(prefix, error));
    } else {
      TLOG("{}{}", prefix, error);
    }
  };
  // With config.fatal set, the read error goes there with the prefix folded into its message,
  // keeping its kind and code; otherwise it is only reported.
  auto unreadable = [&](std::string_view prefix, const Error& error) {
    if (config.fatal == nullptr) {
      report(prefix, error.message);
    } else {
      config.fatal->Report(MakeError(error.kind, std::string(prefix) + error.message, error.code));
    }
  };
  auto material = std::make_unique<Material>();
  // The CA is read first, so a missing CA is reported under its own prefix before the certificate
  // or key is looked at.
  Result<std::string> ca = ReadWholeFile(config.ca_file);
  if (!ca) {
    unreadable("ReadFile err:", ca.error());
    return nullptr;
  }
  material->ca = std::move(*ca);
  // Each pair is a source path and its destination in material. Reading stops at the first file
  // that cannot be read.
  for (auto [path, into] : {std::pair{&config.cert_file, &material->cert},
                            std::pair{&config.key_file, &material->key}}) {
    Result<std::string> text = ReadWholeFile(*path);
    if (!text) {
      unreadable("program corrupt!", text.error());
      return nullptr;
    }
    *into = std::move(*text);
  }
  if (Status pair = CheckKeyPair(material->cert, material->key); !pair) {
    report("LoadX509keypair err: ", pair.error().message);
    return nullptr;
  }
  // libcurl is initialised only after every file has checked out. From here on, the transport's
  // destructor makes the matching curl_global_cleanup, including when the share handle check below
  // discards it.
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    Diagnose(config, "https transport: libcurl cannot be initialised");
    return nullptr;
  }
  std::unique_ptr<Transport> transport(new Transport(config, std::move(material)));
  if (transport->shared_->get() == nullptr) {
    Diagnose(config, "https transport: no share handle");
    return nullptr;
  }
  return transport;
}

Transport::Transport(const ClientConfig& config, std::unique_ptr<Material> material)
    : config_(config), material_(std::move(material)), shared_(std::make_unique<SharedState>()) {}

// Idle handles are destroyed before the share handle, so no easy handle is still attached to it
// when it is cleaned up. Global cleanup comes last.
Transport::~Transport() {
  for (auto& [key, handles] : idle_) {
    for (IdleHandle& idle : handles) DestroyHandle(idle.handle);
  }
  idle_.clear();
  shared_.reset();
  curl_global_cleanup();
}

// Blocks until this host:port has fewer open transfers than max_per_host (treated as at least 1),
// or the deadline passes. On success the count is raised under the same lock as the check.
bool Transport::AcquireSlot(const std::string& key, Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(slots_mu_);
  bool free = slot_freed_.wait_until(
      lock, deadline, [&] { return open_per_host_[key] < std::max(1, config_.max_per_host); });
  if (!free) return false;
  ++open_per_host_[key];
  return true;
}

void Transport::ReleaseSlot(const std::string& key) {
  {
    std::lock_guard<std::mutex> lock(slots_mu_);
    // Erasing at zero stops the map from keeping every host ever seen. All waiters share one
    // condition variable, so all are woken and each rechecks its own key.
    if (--open_per_host_[key] == 0) open_per_host_.erase(key);
  }
  slot_freed_.notify_all();
}

PooledHandle* Transport::AcquireHandle(const std::string& key) {
  std::vector<PooledHandle*> expired;
  PooledHandle* found = nullptr;
  {
    std::lock_guard<std::mutex> lock(pool_mu_);
    // Handles idle past the idle time-out are closed with their connections.
    const Clock::time_point cutoff = Clock::now() - config_.idle_timeout;
    // Every deque is ordered oldest first, so the sweep of each host stops at its first handle
    // that is still fresh.
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& handles = it->second;
      while (!handles.empty() && handles.front().since < cutoff) {
        expired.push_back(handles.front().handle);
        handles.pop_front();
        --idle_count_;
      }
      it = handles.empty() ? idle_.erase(it) : std::next(it);
    }
    // Reuses the handle returned most recently, from the back, and drops the host's entry once it
    // is empty.
    if (auto it = idle_.find(key); it != idle_.end()) {
      found = it->second.back().handle;
      it->second.pop_back();
      --idle_count_;
      if (it->second.empty()) idle_.erase(it);
    }
  }
  // Expired handles are destroyed after pool_mu_ is released, because curl_easy_cleanup closes
  // connections and can run TLS callbacks.
  for (PooledHandle* handle : expired) DestroyHandle(handle);
  if (found != nullptr) return found;

  // A new handle has no connection yet; Configure sets up all its options, including the TLS
  // callbacks. A null return makes RoundTrip give its slot back.
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return nullptr;
  auto* handle = new PooledHandle;
  handle->curl = curl;
  return handle;
}

void Transport::ReleaseHandle(const std::string& key, PooledHandle* handle) {
  std::vector<PooledHandle*> surplus;
  {
    std::lock_guard<std::mutex> lock(pool_mu_);
    auto& handles = idle_[key];
    // Pushing at the back with the current time keeps each deque ordered by when its handles went
    // idle.
    handles.push_back(IdleHandle{handle, Clock::now()});
    ++idle_count_;
    // Drops this host's oldest handles down to max_idle_per_host. With a limit of 0, the handle
    // just returned is dropped and the empty entry erased.
    while (static_cast<int>(handles.size()) > std::max(0, config_.max_idle_per_host)) {
      surplus.push_back(handles.front().handle);
      handles.pop_front();
      --idle_count_;
    }
    if (handles.empty()) idle_.erase(key);
    // Over the total: close the handle that has been idle longest, whatever its host.
    while (idle_count_ > std::max(0, config_.max_idle_total)) {
      // Every entry left in idle_ is non-empty, so front() is valid; comparing fronts finds the
      // oldest idle handle across all hosts.
      auto oldest = std::min_element(idle_.begin(), idle_.end(), [](const auto& a, const auto& b) {
        return a.second.front().since < b.second.front().since;
      });
      surplus.push_back(oldest->second.front().handle);
      oldest->second.pop_front();
      --idle_count_;
      if (oldest->second.empty()) idle_.erase(oldest);
    }
  }
  // As in AcquireHandle, destruction happens outside the pool lock.
  for (PooledHandle* extra : surplus) DestroyHandle(extra);
}

void Transport::DestroyHandle(PooledHandle* handle) {
  curl_easy_cleanup(handle->curl);  // closes its connection; TLS callbacks may still run here
  delete handle;
}

namespace {

// Marks the start and end of every TLS handshake on a connection of one pooled handle.
void OnTlsInfo(const SSL* ssl, int where, int) {
  // Gets the PooledHandle that OnTlsContext stored in the SSL_CTX; a context without one is
  // ignored.
  auto* state =
      static_cast<PooledHandle*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), HandleIndex()));
  if (state == nullptr) return;
  if (where & SSL_CB_HANDSHAKE_START) {
    state->handshaking = true;
    state->handshake_started = Clock::now();
  }
  // A later handshake on the same connection sets handshaking and the start time again, so each
  // handshake is timed separately.
  if (where & SSL_CB_HANDSHAKE_DONE) state->handshaking = false;
}

// Called for every new TLS connection, right before its handshake.
CURLcode OnTlsContext(CURL*, void* ssl_ctx, void* state) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  // The context points at this handle for the connection's life, which ends no later than the
  // handle itself in DestroyHandle.
  SSL_CTX_set_ex_data(ctx, HandleIndex(), state);
  SSL_CTX_set_info_callback(ctx, &OnTlsInfo);
  return CURLE_OK;
}

// Ends a transfer whose TLS handshake has run past its own time-out.
int CheckHandshake(void* state, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* handle = static_cast<PooledHandle*>(state);
  // A non-zero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK. The limit applies only
  // while a handshake is under way, so a slow body is not cut off here.
  if (handle->handshaking && Clock::now() - handle->handshake_started > handle->handshake_limit) {
    handle->handshake_timed_out = true;
    return 1;
  }
  return 0;
}

}  // namespace

// Every option of one request; libcurl copies the blob descriptions, the PEM texts stay ours.
void Transport::Configure(PooledHandle& handle, const HttpRequest& request, curl_slist* headers,
                          std::string* body, char* error_text,
                          std::chrono::milliseconds remaining, BodyReader* reader) const {
  CURL* curl = handle.curl;
  curl_easy_reset(curl);  // keeps the handle's live connection
  // The PooledHandle outlives each transfer, so handshake state from the last request is cleared
  // here.
  handle.handshake_limit = config_.tls_handshake_timeout;
  handle.handshaking = false;
  handle.handshake_timed_out = false;

  curl_blob ca{const_cast<char*>(material_->ca.data()), material_->ca.size(), CURL_BLOB_NOCOPY};
  curl_blob cert{const_cast<char*>(material_->cert.data()), material_->cert.size(),
                 CURL_BLOB_NOCOPY};
  curl_blob key_blob{const_cast<char*>(material_->key.data()), material_->key.size(),
                     CURL_BLOB_NOCOPY};

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_SHARE, shared_->get());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CollectBody);
  // body and error_text live in RoundTrip's frame, and RoundTrip detaches the error buffer once
  // the transfer is done.
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    if (reader != nullptr) {
      // Length = head + file_size + tail. The reader supplies the bytes, and Seek lets libcurl
      // rewind it when the body must be sent again.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.streamed->total()));
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, &BodyReader::Read);
      curl_easy_setopt(curl, CURLOPT_READDATA, reader);
      curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, &BodyReader::Seek);
      curl_easy_setopt(curl, CURLOPT_SEEKDATA, reader);
    } else {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      // libcurl does not copy POSTFIELDS, so request.body must outlive the transfer. The explicit
      // size lets the body contain NUL bytes.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    }
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }

  // Trust: only the configured authority; no system store, no default CA folder.
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_SSLCERT_BLOB, &cert);
  curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, "PEM");
  curl_easy_setopt(curl, CURLOPT_SSLKEY_BLOB, &key_blob);
  curl_easy_setopt(curl, CURLOPT_SSLKEYTYPE, "PEM");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  // Level 2 requires the server certificate to match the host name.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &OnTlsContext);
  // &handle stays valid as long as the handle's connection, because DestroyHandle frees both
  // together.
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &handle);
  // Progress reporting must be switched on, or CheckHandshake is never called.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &CheckHandshake);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &handle);
  // HTTP/2 is offered only over TLS; a server may still answer with HTTP/1.1.
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));

  // Proxy: libcurl reads the usual environment variables; loopback never goes through one.
  if (IsLoopback(request.host)) curl_easy_setopt(curl, CURLOPT_PROXY, "");

  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(config_.connect_timeout.count()));
  // The transfer may use only what is left of the request deadline, at least 1 ms, because 0 would
  // mean no time limit to libcurl.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::max<int64_t>(1, remaining.count())));
  curl_easy_setopt(curl, CURLOPT_EXPECT_100_TIMEOUT_MS,
                   static_cast<long>(config_.expect_continue_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, static_cast<long>(config_.tcp_keepalive.count()));
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, static_cast<long>(config_.tcp_keepalive.count()));
  // Each easy handle caches a single connection, so a pooled handle carries exactly the connection
  // it used last.
  curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, static_cast<long>(config_.idle_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  // Redirects are followed up to max_redirects, within the same TLS settings as the first request.
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(config_.max_redirects));
  // A redirect may not step down to plain HTTP: it would carry the request in the clear.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
}

Result<HttpAnswer> Transport::RoundTrip(const HttpRequest& request) {
  // One deadline covers both the wait for a slot and the transfer.
  const Clock::time_point deadline = Clock::now() + config_.request_timeout;
  const std::string what =
      MethodTitle(request.method) + " \"" + MaskQuerySecrets(request.url) + "\": ";
  if (request.method != "GET" && request.method != "POST") {
    return MakeError(what + "unsupported method");
  }
  // A header that could end its line early is refused before anything is sent.
  std::unique_ptr<curl_slist, SlistFree> header_list;
  bool has_expect = false;
  // Headers are checked before any slot or handle is taken, so a refused request holds nothing
  // that needs releasing.
  for (const auto& [name, value] : request.headers) {
    if (!ValidHeaderName(name)) {
      return MakeError(what + "invalid header field name \"" + name + "\"");
    }
    if (!ValidHeaderValue(value)) {
      return MakeError(what + "invalid header field value for \"" + name + "\"");
    }
    has_expect = has_expect || name == "Expect";
    // "Name;" is libcurl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    header_list.reset(curl_slist_append(header_list.release(), line.c_str()));
    if (!header_list) return MakeError(what + "out of memory");
  }
  // libcurl would add "Expect: 100-continue" to large bodies on its own; only callers do here.
  if (!has_expect) header_list.reset(curl_slist_append(header_list.release(), "Expect:"));
  if (!header_list) return MakeError(what + "out of memory");

  // Example: host api.example and port 443 give the key "api.example:443", shared by the slot
  // limit and the idle pool.
  const std::string key = request.host + ":" + std::to_string(request.port);
  if (!AcquireSlot(key, deadline)) {
    return MakeError(what + "timed out waiting for a free connection to " + key);
  }
  PooledHandle* handle = AcquireHandle(key);
  if (handle == nullptr) {
    // No transfer will run to free this slot, so it is released here.
    ReleaseSlot(key);
    return MakeError(what + "cannot create a transfer handle");
  }

  CURL* curl = handle->curl;
  std::string body;
  char error_text[CURL_ERROR_SIZE] = {0};
  std::optional<BodyReader> reader;
  // A streamed body is used only with POST; a GET sends no body.
  if (request.method == "POST" && request.streamed) reader.emplace(*request.streamed);
  Configure(*handle, request, header_list.get(), &body, error_text,
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
            reader ? &*reader : nullptr);

  CURLcode rc = curl_easy_perform(curl);
  long connects = 0;
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
  // Counts new connections across all requests; 0 for a request means a pooled connection was
  // reused.
  connections_made_ += connects;
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Read now, because once the handle is released another request may take it and reset this flag.
  const bool handshake_timed_out = handle->handshake_timed_out;
  // The handle must not keep pointers into this frame.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_READDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_SEEKDATA, nullptr);
  // The handle is back in the pool before the slot is freed, so a waiter woken by the slot can
  // reuse its connection.
  ReleaseHandle(key, handle);
  ReleaseSlot(key);

  if (rc != CURLE_OK) {
    // Detail order: handshake timeout first, then a body reader failure, then libcurl's error
    // buffer, then the generic text for the code.
    std::string detail = handshake_timed_out                    ? "TLS handshake timeout"
                         : reader && !reader->failure().empty() ? reader->failure()
                         : error_text[0] != '\0'                ? error_text
                                                                : curl_easy_strerror(rc);
    return MakeError(what + detail, static_cast<int>(rc));
  }
  // Any HTTP status, 4xx and 5xx included, counts as an answer; only transport failures are
  // errors.
  return HttpAnswer{static_cast<int>(status), std::move(body)};
}

}  // namespace tally::http
