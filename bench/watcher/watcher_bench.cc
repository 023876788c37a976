// Prints the watcher's CPU time while nothing happens in 100 registered folders (the goal is
// none), and the CPU time it spends per file when 1,000 files arrive at once.
//
//   watcher_bench [idle seconds, default 10]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/log.h"
#include "platform/registry_store.h"
#include "service/watch/folder_watcher.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The process's processor time as reported by std::clock, in seconds.
double CpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

}  // namespace

int main(int argc, char** argv) {
  const int idle_seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const fs::path work = fs::temp_directory_path() / "tally_watcher_bench";
  // Clears whatever a previous run left, so that old files are not counted as arrivals.
  fs::remove_all(work);
  fs::create_directories(work);
  (void)tally::Log::Get().OpenFile((work / "rpa.log").string());
  auto store = tally::platform::NewRegistryStore((work / "registry").string());
  tally::prefs::Preferences prefs(*store);
  tally::ThreadPool pool(tally::ThreadPool::Fixed("watch", 2, tally::ThreadPool::kUnbounded));
  // The callback writes this counter while the main thread polls it, so it is atomic.
  std::atomic<int> handed_on{0};

  tally::watch::FolderWatcher watcher(prefs, pool);
  if (tally::Status started = watcher.Start(); !started) {
    std::fprintf(stderr, "%s\n", started.error().message.c_str());
    return 1;
  }
  for (int i = 0; i < 100; ++i) {
    fs::path folder = work / ("company-" + std::to_string(i));
    fs::create_directories(folder);
    // Each folder gets its own pair of ids, 1000 + i and i; the callback counts every file handed
    // on and accepts it.
    auto s = watcher.AddWatchFolder(folder.string(), 1000 + i, i, "Company", "sig", [&](auto&&...) {
      ++handed_on;
      return true;
    });
    if (!s) {
      std::fprintf(stderr, "register %s: %s\n", folder.c_str(), s.error().message.c_str());
      return 1;
    }
  }

  double cpu0 = CpuSeconds();
  // The main thread only sleeps here, so any processor time measured comes from the watcher's
  // work.
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  double idle_cpu = CpuSeconds() - cpu0;
  std::printf("idle, 100 folders, %d s: CPU %.3f ms (goal: none)\n", idle_seconds, idle_cpu * 1e3);

  // 1,000 files, 10 per folder, each written in two pieces; all settle 3 s later.
  double cpu1 = CpuSeconds();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) {
    // i % 100 puts 10 files in each folder.
    std::ofstream out(work / ("company-" + std::to_string(i % 100)) /
                      ("file-" + std::to_string(i) + ".zip"));
    out << std::string(4096, 'x');
    out.flush();
    // After the flush, this second piece changes the file again; it reaches the file when `out` is
    // destroyed at the end of the iteration.
    out << std::string(4096, 'y');
  }
  // Waits at most 60 s. On a timeout, the printed count stays below 1,000.
  while (handed_on.load() < 1000 &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(10ms);
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double burst_cpu = CpuSeconds() - cpu1;
  std::printf(
      "1,000 files handed on: %d after %.2f s (3 s settle included); process CPU "
      "%.1f ms (writing the files included), %.1f us per file\n",
      handed_on.load(), wall, burst_cpu * 1e3, burst_cpu * 1e6 / 1000);
  // The pool is stopped before the watched folders are deleted.
  pool.Stop();
  fs::remove_all(work);
  return 0;
}
