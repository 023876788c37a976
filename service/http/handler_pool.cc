#include "service/http/handler_pool.h"

#include <algorithm>

namespace tally::httpd {

HandlerPool::HandlerPool(Options options) : options_(options) {
  MutexLock lock(&mu_);
  for (size_t i = 0; i < options_.min_threads; ++i) StartThread();
}

HandlerPool::~HandlerPool() {
  std::vector<std::thread> threads;
  {
    MutexLock lock(&mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (std::thread& t : threads) t.join();
}

void HandlerPool::StartThread() {
  // Join the threads that ended since the last start, so their handles do not pile up.
  for (std::thread::id id : finished_) {
    auto it = std::find_if(threads_.begin(), threads_.end(),
                           [&](const std::thread& t) { return t.get_id() == id; });
    if (it != threads_.end()) {
      it->join();
      threads_.erase(it);
    }
  }
  finished_.clear();
  ++live_;
  threads_.emplace_back([this] { Work(); });
}

bool HandlerPool::Submit(std::function<void()> task) {
  {
    MutexLock lock(&mu_);
    if (stopping_) return false;
    // Threads not running a task (idle or just started) take the queued tasks first.
    size_t free = live_ - busy_;
    size_t waiting = queue_.size() + 1;
    if (waiting > free) {
      if (live_ < options_.max_threads) {
        StartThread();
      } else if (waiting - free > options_.max_queued) {
        return false;
      }
    }
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

void HandlerPool::Work() {
  MutexLock lock(&mu_);
  for (;;) {
    if (!queue_.empty()) {
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
      lock.Unlock();
      task();
      task = nullptr;  // captured state is released outside the lock
      lock.Lock();
      --busy_;
      continue;
    }
    if (stopping_) break;
    bool timed_out = false;
    if (live_ > options_.min_threads) {
      timed_out = !wake_.wait_for(lock.native(), options_.idle_timeout,
                                  [this]() REQUIRES(mu_) { return stopping_ || !queue_.empty(); });
    } else {
      wake_.wait(lock.native(), [this]() REQUIRES(mu_) { return stopping_ || !queue_.empty(); });
    }
    if (timed_out && live_ > options_.min_threads) break;
  }
  --live_;
  if (!stopping_) finished_.push_back(std::this_thread::get_id());
}

}  // namespace tally::httpd
