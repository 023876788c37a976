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
  ++searching_;  // a new thread goes to the queue first
  threads_.emplace_back([this] { Work(); });
}

bool HandlerPool::CallThread() {
  if (idle_ > wakes_) {
    ++wakes_;
    return true;
  }
  if (live_ < options_.max_threads) StartThread();
  return false;
}

bool HandlerPool::Submit(std::function<void()> task) {
  bool notify = false;
  {
    MutexLock lock(&mu_);
    if (stopping_) return false;
    size_t free = live_ - busy_;
    size_t waiting = queue_.size() + 1;
    if (waiting > free && live_ >= options_.max_threads && waiting - free > options_.max_queued) {
      return false;
    }
    queue_.push_back(std::move(task));
    if (wakes_ + searching_ == 0) notify = CallThread();
  }
  if (notify) wake_.notify_one();
  return true;
}

void HandlerPool::Work() {
  MutexLock lock(&mu_);
  bool searching = true;  // counted in searching_ by StartThread
  auto stop_searching = [&]() REQUIRES(mu_) {
    if (searching) --searching_;
    searching = false;
  };
  for (;;) {
    if (!queue_.empty()) {
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      stop_searching();
      ++busy_;
      // More waiting and nobody else coming: the next thread is called before this task
      // runs, since it may block for long.
      bool notify = !queue_.empty() && wakes_ + searching_ == 0 && CallThread();
      lock.Unlock();
      if (notify) wake_.notify_one();
      task();
      task = nullptr;  // captured state is released outside the lock
      lock.Lock();
      --busy_;
      continue;
    }
    stop_searching();
    if (stopping_) break;
    ++idle_;
    auto called = [this]() REQUIRES(mu_) { return stopping_ || wakes_ > 0; };
    bool timed_out = false;
    if (live_ > options_.min_threads) {
      timed_out = !wake_.wait_for(lock.native(), options_.idle_timeout, called);
    } else {
      wake_.wait(lock.native(), called);
    }
    --idle_;
    if (wakes_ > 0) {
      --wakes_;
      ++searching_;
      searching = true;
      continue;
    }
    if (timed_out && live_ > options_.min_threads) break;
  }
  --live_;
  if (!stopping_) finished_.push_back(std::this_thread::get_id());
}

}  // namespace tally::httpd
