/*
 * Tests the batch identifier generator with injected clocks and with the real one: the bit layout
 * of milliseconds, node and sequence, identifiers that never decrease when the clock steps back,
 * the wait for a new millisecond once the sequence wraps, and unique increasing identifiers from
 * four threads.
 */
#include "service/identity/batch_id.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

namespace tally::identity {
namespace {

constexpr int64_t kEpoch = BatchIdGenerator::kEpochMillis;
constexpr int64_t kSequences = int64_t{1} << 18;

// Decoders for the layout: 22 is the node and sequence widths together (4 + 18), and 0xF masks the
// four node bits.
int64_t Millis(int64_t id) { return id >> 22; }
int64_t Node(int64_t id) { return (id >> 18) & 0xF; }
int64_t Sequence(int64_t id) { return id & (kSequences - 1); }

TEST(BatchId, LayoutOfTimeNodeAndSequence) {
  int64_t now = kEpoch + 1000;
  BatchIdGenerator gen([&] { return now; });
  // The first call finds last_ at -1, so the sequence starts at 0 and the identifier is 1000 <<
  // 22, which is 4194304000.
  EXPECT_EQ(gen.Next(), int64_t{1000} << 22);
  EXPECT_EQ(gen.Next(), (int64_t{1000} << 22) | 1);
  now += 5;
  int64_t id = gen.Next();
  EXPECT_EQ(Millis(id), 1005);
  EXPECT_EQ(Node(id), 0);
  EXPECT_EQ(Sequence(id), 0);
  // A clock that steps back never makes identifiers go down.
  now -= 3;
  int64_t after = gen.Next();
  EXPECT_GT(after, id);
  EXPECT_EQ(Millis(after), 1005);
}

TEST(BatchId, WrappedSequenceWaitsForTheNextMillisecond) {
  // The clock stays in one millisecond for the whole sequence and a few spins more.
  int64_t calls = 0;
  // Next reads the clock once per call, so the clock reads millisecond 7 for the first kSequences
  // + 10 readings and 8 after that; the call that wraps the sequence spins through the extra
  // readings until the clock moves.
  BatchIdGenerator gen([&] { return kEpoch + 7 + (++calls > kSequences + 10 ? 1 : 0); });
  int64_t previous = -1;
  for (int64_t i = 0; i < kSequences; ++i) {
    int64_t id = gen.Next();
    ASSERT_GT(id, previous);
    previous = id;
  }
  EXPECT_EQ(Millis(previous), 7);
  EXPECT_EQ(Sequence(previous), kSequences - 1);
  int64_t wrapped = gen.Next();
  EXPECT_EQ(Millis(wrapped), 8);
  EXPECT_EQ(Sequence(wrapped), 0);
  EXPECT_GT(calls, kSequences + 10);  // it waited on the clock
  EXPECT_EQ(gen.Next(), wrapped + 1);
}

TEST(BatchId, RealClockAcrossThreads) {
  using namespace std::chrono;
  int64_t before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  BatchIdGenerator gen;
  std::vector<std::vector<int64_t>> ids(4);
  std::vector<std::thread> threads;
  for (auto& list : ids) {
    threads.emplace_back([&gen, &list] {
      for (int i = 0; i < 20000; ++i) list.push_back(gen.Next());
    });
  }
  for (auto& t : threads) t.join();
  int64_t after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  std::set<int64_t> all;
  for (const auto& list : ids) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) {
        ASSERT_GT(list[i], list[i - 1]);
      }
      ASSERT_GT(list[i], 0);
      ASSERT_EQ(Node(list[i]), 0);
      // The generator's clock starts from a wall-clock reading taken after `before`, so each
      // identifier falls within [before, after] as long as the wall clock does not step during the
      // test.
      ASSERT_GE(Millis(list[i]) + kEpoch, before);
      ASSERT_LE(Millis(list[i]) + kEpoch, after);
      all.insert(list[i]);
    }
  }
  EXPECT_EQ(all.size(), 80000u);
}

}  // namespace
}  // namespace tally::identity
