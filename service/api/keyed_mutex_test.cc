#include "service/api/keyed_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tally::api {
namespace {

// Many threads on two keys: never two holders of one key at once, and every entry is gone
// once all have finished.
TEST(KeyedMutex, OneHolderPerKeyAndNoEntryLeftBehind) {
  KeyedMutex locks;
  std::atomic<int> inside[2] = {0, 0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const int k = t % 2;
      for (int i = 0; i < 200; ++i) {
        KeyedMutex::Guard g = locks.Lock(k == 0 ? "c1@u1" : "c2@u1");
        if (inside[k].fetch_add(1) != 0) overlap = true;
        std::this_thread::yield();
        inside[k].fetch_sub(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(locks.Size(), 0u);
}

// A holder of one key does not hold up another key.
TEST(KeyedMutex, OtherKeysAreNotHeldUp) {
  KeyedMutex locks;
  KeyedMutex::Guard held = locks.Lock("a");
  std::thread other([&] { KeyedMutex::Guard g = locks.Lock("b"); });
  other.join();  // would hang if "b" waited for "a"
  EXPECT_EQ(locks.Size(), 1u);
}

}  // namespace
}  // namespace tally::api
