/*
 * Batches file outcomes, summaries and archive paths on a background thread and writes each batch
 * to the store with SaveOutcomes. Save and SavePath append to one shared pending group under mu_
 * and count each hand-off in handed_. Run moves that group out when Due allows and records in
 * committed_up_to_ how many hand-offs it has written. Flush waits until every hand-off made before
 * the call is committed. After Stop sets stopping_, Save and SavePath write directly on the
 * caller's thread.
 */
#include "service/archive/outcome_writer.h"

#include <utility>

namespace tally::archive {

OutcomeWriter::OutcomeWriter(store::Store& store, Options options)
    : store_(store), options_(options), thread_([this] { Run(); }) {}

OutcomeWriter::~OutcomeWriter() { Stop(); }

void OutcomeWriter::Save(std::vector<store::FileOutcome> outcomes,
                         std::optional<model::FilesInfo> summary) {
  if (outcomes.empty() && !summary) return;
  {
    MutexLock lock(&mu_);
    if (!stopping_) {
      // first_at_ marks when the oldest pending item arrived, so the linger deadline counts from
      // the start of the batch.
      if (pending_.empty()) first_at_ = Clock::now();
      for (store::FileOutcome& o : outcomes) pending_.outcomes.push_back(std::move(o));
      if (summary) pending_.summaries.push_back(std::move(*summary));
      ++handed_;
      changed_.notify_one();
      return;
    }
  }
  store::OutcomeGroup group;
  group.outcomes = std::move(outcomes);
  if (summary) group.summaries.push_back(std::move(*summary));
  static_cast<void>(store_.SaveOutcomes(group));  // the store logs its failure
}

void OutcomeWriter::SavePath(int64_t archive_id, std::string path) {
  {
    MutexLock lock(&mu_);
    if (!stopping_) {
      if (pending_.empty()) first_at_ = Clock::now();
      pending_.paths.emplace_back(archive_id, std::move(path));
      ++handed_;
      changed_.notify_one();
      return;
    }
  }
  store::OutcomeGroup group;
  group.paths.emplace_back(archive_id, std::move(path));
  static_cast<void>(store_.SaveOutcomes(group));
}

void OutcomeWriter::Flush() {
  MutexLock lock(&mu_);
  const uint64_t target = handed_;
  if (committed_up_to_ >= target) return;
  flush_to_ = target;  // due now: no waiting for the group to fill up
  changed_.notify_one();
  // Waiting for at least target, not exactly target, lets a later, larger commit release this
  // caller too.
  committed_.wait(lock.native(), [&]() REQUIRES(mu_) { return committed_up_to_ >= target; });
}

void OutcomeWriter::Stop() {
  {
    MutexLock lock(&mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool OutcomeWriter::Due() const {
  return stopping_ || flush_to_ > committed_up_to_ || !pending_.summaries.empty() ||
         pending_.outcomes.size() >= options_.group_size ||
         Clock::now() - first_at_ >= options_.linger;
}

void OutcomeWriter::Run() {
  MutexLock lock(&mu_);
  for (;;) {
    if (pending_.empty()) {
      if (stopping_) return;
      changed_.wait(lock.native());
      continue;
    }
    if (!Due()) {
      // Wakes at the linger deadline unless a hand-off or Stop signals first; the loop then
      // rechecks Due.
      changed_.wait_until(lock.native(), first_at_ + options_.linger);
      continue;
    }
    store::OutcomeGroup group = std::move(pending_);
    pending_ = {};
    // upto is read while mu_ is still held, so it counts exactly the hand-offs moved into group.
    const uint64_t upto = handed_;
    lock.Unlock();
    static_cast<void>(store_.SaveOutcomes(group));  // the store logs its failure
    lock.Lock();
    committed_up_to_ = upto;
    committed_.notify_all();
  }
}

}  // namespace tally::archive
