/*
 * Token buckets refill lazily: each Allow adds the tokens earned since the last reading, then
 * takes one. The per-address table sits behind a reader-writer lock, so lookups share it and only
 * creating or forgetting a bucket takes it alone.
 */
#include "service/http/rate_limiter.h"

#include <algorithm>

namespace tally::httpd {

TokenBucket::TokenBucket(double rate, int burst, Clock::time_point now)
    : rate_(rate), burst_(burst), tokens_(burst), last_(now) {}

TokenBucket::TokenBucket(double rate, int burst, Now now)
    : now_(std::move(now)), rate_(rate), burst_(burst), tokens_(burst), last_(now_()) {}

bool TokenBucket::Allow(Clock::time_point now) {
  MutexLock lock(&mu_);
  // A reading no later than the last one adds nothing and leaves last_ as is.
  if (now > last_) {
    std::chrono::duration<double> elapsed = now - last_;
    // At rate 5, 0.2 s adds one token; any gain stops at the burst.
    tokens_ = std::min(burst_, tokens_ + elapsed.count() * rate_);
    last_ = now;
  }
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

std::shared_ptr<TokenBucket> IPRateLimiter::GetLimiter(std::string_view ip) {
  {
    ReaderLock lock(&mu_);
    auto it = ips_.find(ip);
    if (it != ips_.end()) return it->second;
  }
  return AddIP(ip);
}

std::shared_ptr<TokenBucket> IPRateLimiter::AddIP(std::string_view ip) {
  auto bucket = std::make_shared<TokenBucket>(r_, b_, now_);
  WriterLock lock(&mu_);
  // try_emplace keeps an entry that another thread inserted first, and this new bucket is dropped.
  auto [it, inserted] = ips_.try_emplace(std::string(ip), bucket);
  return it->second;
}

void IPRateLimiter::Forget(std::string_view ip) {
  WriterLock lock(&mu_);
  if (auto it = ips_.find(ip); it != ips_.end()) ips_.erase(it);
}

size_t IPRateLimiter::size() const {
  ReaderLock lock(&mu_);
  return ips_.size();
}

}  // namespace tally::httpd
