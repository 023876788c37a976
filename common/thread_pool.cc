/*
 * Runs queued tasks on worker threads, with every count and the queue kept under mu_. Post and
 * PostWaiting add to queue_ through Enqueue, which wakes an idle thread or starts one only when no
 * thread is already on its way to the queue. Each Work loop takes a task, calls the next thread if
 * more are waiting, and runs the task without the lock. Stop and the destructor both set
 * stopping_, wake both condition variables and join through JoinThreads; Stop also drops the
 * queue. A surplus thread that ends records its id in finished_, and the next StartThread joins
 * it.
 */
#include "common/thread_pool.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "common/log.h"

namespace tally {

ThreadPool::Options ThreadPool::Fixed(std::string name, size_t threads, size_t max_queued) {
  Options options;
  options.name = std::move(name);
  // A count of 0 still gives one worker.
  options.min_threads = std::max<size_t>(threads, 1);
  options.max_threads = options.min_threads;
  options.max_queued = max_queued;
  return options;
}

ThreadPool::ThreadPool(Options options) : options_(std::move(options)) {
  MutexLock lock(&mu_);
  // StartThread requires mu_; the threads started here block on mu_ in Work until the constructor
  // lets go of it.
  for (size_t i = 0; i < options_.min_threads; ++i) StartThread();
}

ThreadPool::~ThreadPool() {
  {
    MutexLock lock(&mu_);
    stopping_ = true;  // the threads run what is queued, then end
  }
  wake_.notify_all();
  room_.notify_all();
  JoinThreads();
}

size_t ThreadPool::Stop() {
  std::deque<std::function<void()>> dropped;
  {
    MutexLock lock(&mu_);
    stopping_ = true;
    // The swap moves the tasks out, so they are destroyed at return, after the lock is released.
    dropped.swap(queue_);
    queued_.store(0);
  }
  wake_.notify_all();
  room_.notify_all();
  JoinThreads();
  return dropped.size();  // released here, outside the lock
}

void ThreadPool::JoinThreads() {
  // The handles are swapped out under the lock and joined outside it, and the loop ends only once
  // a pass finds threads_ empty. finished_ is cleared because every handle is joined here.
  for (;;) {
    std::vector<std::thread> threads;
    {
      MutexLock lock(&mu_);
      threads.swap(threads_);
      finished_.clear();
    }
    if (threads.empty()) return;
    for (std::thread& t : threads) {
      if (t.joinable()) t.join();
    }
  }
}

void ThreadPool::StartThread() {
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
  threads_.emplace_back([this, number = started_++] { Work(number); });
}

bool ThreadPool::CallThread() {
  // An idle thread not yet claimed exists when idle_ exceeds wakes_: with idle_ 2 and wakes_ 1,
  // this call claims the second one.
  if (idle_ > wakes_) {
    ++wakes_;
    return true;
  }
  // While stopping the threads there are drain the queue; a thread started now could miss
  // the join.
  if (live_ < options_.max_threads && !stopping_) StartThread();
  return false;
}

bool ThreadPool::Full() const {
  // Example: live_ 4 at max_threads 4, busy_ 4, 2 tasks queued, max_queued 2 gives free 0 and
  // waiting 3, and 3 > 2 means full. The waiting > free test keeps the unsigned subtraction from
  // wrapping.
  const size_t free = live_ - busy_;
  const size_t waiting = queue_.size() + 1;
  return live_ >= options_.max_threads && waiting > free && waiting - free > options_.max_queued;
}

bool ThreadPool::Enqueue(std::function<void()> task) {
  queue_.push_back(std::move(task));
  queued_.fetch_add(1);
  // Because of the short-circuit, CallThread runs only when no thread is claimed or searching.
  return wakes_ + searching_ == 0 && CallThread();
}

Status ThreadPool::Post(std::function<void()> task) {
  bool notify = false;
  {
    MutexLock lock(&mu_);
    if (stopping_) return MakeError("the pool is stopping");
    if (Full()) return MakeError(kAtCapacity);
    notify = Enqueue(std::move(task));
  }
  if (notify) wake_.notify_one();
  return Ok();
}

Status ThreadPool::PostWaiting(std::function<void()> task) {
  bool notify = false;
  {
    MutexLock lock(&mu_);
    ++posters_waiting_;
    // posters_waiting_ lets Work notify room_ only while someone waits.
    room_.wait(lock.native(), [this]() REQUIRES(mu_) { return stopping_ || !Full(); });
    --posters_waiting_;
    if (stopping_) return MakeError("the pool is stopping");
    notify = Enqueue(std::move(task));
  }
  if (notify) wake_.notify_one();
  return Ok();
}

void ThreadPool::Work(size_t number) {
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
      queued_.fetch_sub(1);
      running_.fetch_add(1);
      stop_searching();
      ++busy_;
      // More waiting and nobody else coming: the next thread is called before this task
      // runs, since it may block for long.
      const bool notify = !queue_.empty() && wakes_ + searching_ == 0 && CallThread();
      lock.Unlock();
      if (notify) wake_.notify_one();
      try {
        task();
      } catch (const std::exception& e) {
        TLOG("{} worker {}: the job failed: {}", options_.name, number, e.what());
      } catch (...) {
        TLOG("{} worker {}: the job failed", options_.name, number);
      }
      task = nullptr;  // captured state is released outside the lock
      running_.fetch_sub(1);
      lock.Lock();
      --busy_;
      if (posters_waiting_ > 0) room_.notify_all();
      continue;
    }
    stop_searching();
    if (stopping_) break;
    ++idle_;
    auto called = [this]() REQUIRES(mu_) { return stopping_ || wakes_ > 0; };
    bool timed_out = false;
    // Only a thread above the minimum waits with a time-out.
    if (live_ > options_.min_threads) {
      timed_out = !wake_.wait_for(lock.native(), options_.idle_timeout, called);
    } else {
      wake_.wait(lock.native(), called);
    }
    --idle_;
    // A wake is taken before the time-out is looked at, so a thread that was called is not lost
    // even if its wait also timed out.
    if (wakes_ > 0) {
      --wakes_;
      ++searching_;
      searching = true;
      continue;
    }
    // live_ is checked again after the wait, since other threads may have ended while this one
    // waited; the pool keeps min_threads.
    if (timed_out && live_ > options_.min_threads) break;
  }
  --live_;
  // While stopping, the handle stays in threads_ for JoinThreads; otherwise finished_ lets a later
  // StartThread join it.
  if (!stopping_) finished_.push_back(std::this_thread::get_id());
}

}  // namespace tally
