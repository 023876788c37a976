// Per-address request rate limit of both HTTPS servers: one token bucket per remote address
// ("IP:port", so in effect per connection).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/mutex.h"

namespace tally::httpd {

// A token bucket: starts full with `burst` tokens, refills continuously at `rate` tokens per
// second up to `burst`; each admitted event takes one token. Safe for concurrent use.
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;
  // Where the bucket reads the time; tests hand in a clock of their own.
  using Now = std::function<Clock::time_point()>;

  TokenBucket(double rate, int burst, Clock::time_point now = Clock::now());
  TokenBucket(double rate, int burst, Now now);

  // Takes one token if one is there, at the time of the bucket's clock.
  bool Allow() { return Allow(now_()); }
  bool Allow(Clock::time_point now);

  TokenBucket(const TokenBucket&) = delete;
  TokenBucket& operator=(const TokenBucket&) = delete;

 private:
  const Now now_ = Clock::now;
  const double rate_;
  const double burst_;
  Mutex mu_;
  double tokens_ GUARDED_BY(mu_);
  Clock::time_point last_ GUARDED_BY(mu_);
};

// The table of buckets, one per remote address. Created once per process and shared by both
// servers; thread-safe. A bucket lives while its connection does: the server calls `Forget`
// when a connection has closed and none of its requests is still running, so the table holds
// only the buckets of open connections.
class IPRateLimiter {
 public:
  // `now` is the clock of every bucket.
  IPRateLimiter(double r = 5, int b = 10, TokenBucket::Now now = TokenBucket::Clock::now)
      : r_(r), b_(b), now_(std::move(now)) {}

  // The bucket of `ip`, created through `AddIP` when there is none.
  std::shared_ptr<TokenBucket> GetLimiter(std::string_view ip);
  // Creates the bucket of `ip`. When another request created one meanwhile, that one is kept
  // and returned, so concurrent first requests of a connection share one bucket.
  std::shared_ptr<TokenBucket> AddIP(std::string_view ip);
  // Drops the bucket of `ip` (its connection has closed).
  void Forget(std::string_view ip);

  size_t size() const;

  IPRateLimiter(const IPRateLimiter&) = delete;
  IPRateLimiter& operator=(const IPRateLimiter&) = delete;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  mutable SharedMutex mu_;
  std::unordered_map<std::string, std::shared_ptr<TokenBucket>, Hash, std::equal_to<>> ips_
      GUARDED_BY(mu_);
  const double r_;
  const int b_;
  const TokenBucket::Now now_;
};

}  // namespace tally::httpd
