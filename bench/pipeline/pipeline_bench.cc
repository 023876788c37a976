// The watch-and-upload pipeline's figures, assembled as tallyd assembles it (real inotify,
// extraction, the encrypted store, the upload pool, uploads to the platform simulator over
// mutual TLS):
//
// 1. Peak resident memory while the pool holds its full queue of waiting jobs (every worker
//    busy on a slow upload, 3000 jobs queued behind them).
// 2. N archives of M PDFs of S bytes dropped into a watched folder at once, beside the same
//    work done by the tools against the same simulator on the same disk: one
//    `bsdtar -x && curl` per archive (curl sending the archive's files one after another over
//    one connection), as many archives at once as there are workers, so extraction and uploads
//    overlap per archive as in the pipeline. Both are timed from the moment the last archive
//    is written; the pipeline's settle time (3 s of quiet before a file is taken) is taken off
//    and printed apart. A failed tool or a refused upload voids the figure. Ratio pipeline /
//    tools: goal at most 1.3.
// 3. The flushes to disk (fsync and fdatasync calls of every thread) during the pipeline run
//    on disk, when the bench runs under `strace -f -c -e trace=fsync,fdatasync` (see
//    count_flushes.sh beside this file; goal: at most 100 for 1,000 files).
//
//   pipeline_bench [--archives 50] [--files 20] [--size 102400] [--queued 3000] [--keep 1]
//                  [--only-disk 1]
//
// --keep 1 leaves the work folder (with the service log) in place and prints its path;
// --only-disk 1 runs the pipeline on disk alone (for counting its flushes).
#define BOOST_PROCESS_USE_STD_FS 1
#include <fmt/format.h>

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <boost/process.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/http_client/https_client.h"
#include "tests/support/platform_sim_process.h"
#include "common/log.h"
#include "platform/processors.h"
#include "platform/registry_store.h"
#include "service/identity/batch_id.h"
#include "service/archive/pipeline.h"
#include "service/remote/https_platform_client.h"
#include "service/remote/platform_api.h"

namespace {

namespace fs = std::filesystem;
using namespace tally;
using Clock = std::chrono::steady_clock;
using http::testing::PlatformSimProcess;

constexpr char kDevice[] = "BENCHDEVICE00000000000000000001";
constexpr char kSig[] = "sig-501-bench7f3c";
constexpr int64_t kUser = 1001;
constexpr int64_t kCompany = 501;

// "VmRSS" or "VmHWM" of this process, in kB.
long StatusKb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

std::string Scenario() {
  return fmt::format(
      R"({{"accounts":[{{"name":"bench","password":"b","user":{{"external_id":{}}},)"
      R"("companies":[{{"company_id":{},"company_name":"B","sig":"{}"}}]}}],)"
      R"("upload_outcomes":{{"hold-*.pdf":{{"delay_ms":3000}}}}}})",
      kUser, kCompany, kSig);
}

http::ClientConfig ClientConfigFor(const fs::path& certs, int port) {
  http::ClientConfig c;
  c.ca_file = certs / "ca.crt";
  c.cert_file = certs / "client.pem";
  c.key_file = certs / "client.key";
  c.host = "localhost";
  c.port = port;
  return c;
}

void WriteRandom(const fs::path& path, size_t size, std::mt19937_64& random) {
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  std::ofstream(path, std::ios::binary) << bytes;
}

int Run(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& err) {
  namespace bp = boost::process;
  return bp::system(bp::search_path(argv.front()),
                    bp::args = std::vector<std::string>(argv.begin() + 1, argv.end()),
                    bp::start_dir = cwd, bp::std_out > bp::null, bp::std_err > err.string());
}

// Runs `count` commands, `parallel` at a time; `make(i)` gives the i-th.
void RunParallel(size_t count, int parallel,
                 const std::function<std::vector<std::string>(size_t)>& make, const fs::path& cwd,
                 const fs::path& err, std::atomic<size_t>* failures = nullptr) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < parallel; ++t) {
    threads.emplace_back([&] {
      for (size_t i = next++; i < count; i = next++) {
        if (int rc = Run(make(i), cwd, err); rc != 0) {
          fmt::print(stderr, "command {} failed\n", i);
          if (failures != nullptr) ++*failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
}

store::Store NewStore() {
  return store::Store(store::KeyFormats{"tl@%s|%s!kq", "%s*zq*%s~"},
                      [] { return std::string(kDevice); });
}

// First measurement: memory with a full queue.
void QueuedJobsMemory(const fs::path& work, const fs::path& certs, int port, int workers,
                      size_t queued) {
  const fs::path dir = work / "memory";
  fs::create_directories(dir / "files");
  store::Store db = NewStore();
  if (!db.CreateLocalUserDB((dir / "rspa.dat").string())) std::exit(1);
  http::HttpsClient client(ClientConfigFor(certs, port));
  remote::HttpsPlatformClient transport(client);
  remote::PlatformApi platform(transport, {});
  std::mt19937_64 random(7);
  {
    ThreadPool pool(ThreadPool::Fixed("upload", static_cast<size_t>(workers),
                                      archive::Pipeline::kUploadQueueCapacity));
    archive::UploadContext context{platform, db, [] { return std::string(kDevice); }, &pool};
    auto zip = std::make_shared<archive::Archive>(archive::Owner{kUser, kCompany, "", kSig},
                                                  model::FilesInfo{});
    const int64_t total = static_cast<int64_t>(queued) + workers;
    zip->Unpacked("", total);
    auto job = [&](const fs::path& file) {
      // No row (id -1): the completions cost no database write.
      auto upload = std::make_shared<archive::UploadJob>(
          context, zip, archive::FileUpload{-1, file.string(), "1", 0, total});
      return [upload] { upload->Run(); };
    };
    // Warm: the transport and its connections exist before the first figure.
    fs::path warm = dir / "files" / "warm.pdf";
    WriteRandom(warm, 100 * 1024, random);
    (void)client.UploadFile("localhost", port, "/throwsinglepack", {{"user_id", "1"}}, "files", {},
                            warm.string());
    // The files first (their making is slow), so the busy workers are still busy while the
    // queue fills.
    std::vector<fs::path> files;
    for (size_t i = 0; i < queued; ++i) {
      files.push_back(dir / "files" / fmt::format("queued-{:04}.pdf", i));
      WriteRandom(files.back(), 100 * 1024, random);
    }
    const long before = StatusKb("VmRSS");
    for (int w = 0; w < workers; ++w) {
      fs::path hold = dir / "files" / fmt::format("hold-{}.pdf", w);
      WriteRandom(hold, 100 * 1024, random);
      (void)pool.Post(job(hold));
    }
    while (pool.Running() < workers) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    size_t refused = 0;
    for (const fs::path& file : files) {
      if (!pool.Post(job(file))) ++refused;
    }
    const int64_t waiting = pool.Queued();
    const long full = StatusKb("VmRSS");
    const long peak = StatusKb("VmHWM");
    fmt::print("queued jobs: {} waiting behind {} busy workers ({} refused)\n", waiting, workers,
               refused);
    fmt::print("  resident before {:.1f} MB, with the full queue {:.1f} MB (+{:.1f} MB), "
               "peak so far {:.1f} MB (goal: well under 100 MB)\n",
               before / 1024.0, full / 1024.0, (full - before) / 1024.0, peak / 1024.0);
    // Drained quickly: the queued files are gone, so each job fails at once.
    for (const auto& f : files) fs::remove(f);
  }
}

// Second measurement: the pipeline beside the tools.
struct Pipeline {
  Pipeline(const fs::path& base, const fs::path& certs, int port, int workers)
      : registry(platform::NewRegistryStore((base / "registry").string())),
        prefs(*registry),
        db(NewStore()),
        client(ClientConfigFor(certs, port)),
        transport(client),
        platform(transport, {}),
        assembled({prefs, db, platform, batch_ids, [] { return std::string(kDevice); }},
                 {base.string(), {}, extract::ExtractLimitsFrom(Settings{}),
                  static_cast<size_t>(workers)}),
        watcher(assembled.watcher()),
        processor(assembled.processor()) {
    if (!db.CreateLocalUserDB((base / "rspa.dat").string())) std::exit(1);
  }

  std::unique_ptr<platform::RegistryStore> registry;
  prefs::Preferences prefs;
  store::Store db;
  http::HttpsClient client;
  remote::HttpsPlatformClient transport;
  remote::PlatformApi platform;
  identity::BatchIdGenerator batch_ids;
  archive::Pipeline assembled;  // as tallyd makes it
  watch::FolderWatcher& watcher;
  archive::NewFileProcessor& processor;
};

}  // namespace

int main(int argc, char** argv) {
  size_t archives = 50, per_archive = 20, size = 100 * 1024, queued = 3000, keep = 0,
         only_disk = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    size_t value = std::strtoul(argv[i + 1], nullptr, 10);
    if (flag == "--archives") archives = value;
    if (flag == "--files") per_archive = value;
    if (flag == "--size") size = value;
    if (flag == "--queued") queued = value;
    if (flag == "--keep") keep = value;
    if (flag == "--only-disk") only_disk = value;
  }
  const int workers = platform::AvailableProcessors();
  const fs::path work = http::testing::MakeTempDir("tally-pipeline-bench");
  (void)Log::Get().OpenFile((work / "rpa.log").string());
  if (auto made = http::testing::ProvisionCerts(work / "certs"); !made) {
    fmt::print(stderr, "{}\n", made.error().message);
    return 1;
  }
  const fs::path certs = work / "certs" / "prdcert";
  auto start_sim = [&](const std::string& name) {
    PlatformSimProcess::Options o;
    o.cert_dir = certs;
    o.work_dir = work / ("sim-" + name);
    o.scenario = Scenario();
    o.keep_file_bytes = false;
    auto sim = PlatformSimProcess::Start(o);
    if (!sim) {
      fmt::print(stderr, "{}\n", sim.error().message);
      std::exit(1);
    }
    return std::move(*sim);
  };

  fmt::print("upload pool: {} workers (logical processors available)\n", workers);
  if (only_disk == 0) {
    auto sim = start_sim("memory");
    QueuedJobsMemory(work, certs, sim->port(), workers, queued);
  }

  // The archives, made once; the tools get copies of the same bytes.
  const fs::path stage = work / "stage", kept = work / "archives";
  fs::create_directories(kept);
  std::mt19937_64 random(42);
  for (size_t a = 0; a < archives; ++a) {
    const fs::path dir = stage / fmt::format("a{:02}", a);
    fs::create_directories(dir);
    std::vector<std::string> argv = {"zip", "-X", "-q", "-0", fmt::format("a{:02}.zip", a)};
    for (size_t f = 0; f < per_archive; ++f) {
      const std::string name = fmt::format("inv-{:02}-{:02}.pdf", a, f);
      WriteRandom(dir / name, size, random);
      argv.push_back(name);
    }
    if (Run(argv, dir, work / "zip.err") != 0) return 1;
    fs::copy_file(dir / argv[4], kept / argv[4]);
  }
  const size_t total = archives * per_archive;

  // One pipeline run over copies of the archives: the seconds from the last archive written
  // to the last archive at status 1, and the settle time within them (from the last archive
  // written to the last new-file callback); negative when the run went wrong.
  struct Timing {
    double total = -1;
    double settle = 0;
  };
  auto run_pipeline = [&](const std::string& name, const fs::path& base) -> Timing {
    auto sim = start_sim(name);
    fs::create_directories(base / "registry");
    Pipeline p(base, certs, sim->port(), workers);
    if (!p.processor.StartWatcher()) return Timing{};
    const fs::path folder = work / ("watched-" + name), staged = work / ("staged-" + name);
    fs::create_directories(folder);
    fs::create_directories(staged);
    std::mutex mu;
    Clock::time_point last_settle{};
    size_t settled = 0;
    watch::WatchCallback inner = p.processor.NewFileCallback();
    auto timed = [&](int64_t u, int64_t c, const std::string& n, const std::string& s,
                     const std::string& path, watch::EventKinds f, watch::EventKinds l) {
      {
        std::lock_guard lock(mu);
        last_settle = Clock::now();
        ++settled;
      }
      return inner(u, c, n, s, path, f, l);
    };
    if (!p.watcher.AddWatchFolder(folder.string(), kUser, kCompany, "B", kSig, timed)) return {};
    for (size_t a = 0; a < archives; ++a) {
      const std::string zip = fmt::format("a{:02}.zip", a);
      fs::copy_file(kept / zip, staged / zip);
    }
    for (size_t a = 0; a < archives; ++a) {
      const std::string zip = fmt::format("a{:02}.zip", a);
      fs::rename(staged / zip, folder / zip);  // all at once, one creation event each
    }
    const Clock::time_point written = Clock::now();
    size_t done = 0, complete = 0;
    Clock::time_point finished{};
    const auto give_up = Clock::now() + std::chrono::minutes(10);
    while (Clock::now() < give_up) {
      auto rows = p.db.FindUserWatchedFiles(kUser, 0, static_cast<int64_t>(archives) + 10);
      done = complete = 0;
      if (rows) {
        for (const auto& row : rows->items) {
          if (row.Status != 1) continue;
          ++done;
          if (row.Description == fmt::format("成功{}个", per_archive)) ++complete;
        }
      }
      if (done == archives) {
        finished = Clock::now();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::lock_guard lock(mu);
    if (done != archives || complete != archives || settled != archives) {
      fmt::print(stderr, "pipeline: {} settled, {} at status 1, {} fully uploaded (of {})\n",
                 settled, done, complete, archives);
      return {};
    }
    return {std::chrono::duration<double>(finished - written).count(),
            std::chrono::duration<double>(last_settle - written).count()};
  };

  const Timing disk = run_pipeline("disk", work / "service");
  if (disk.total < 0) return 1;
  const double ours = disk.total - disk.settle;
  if (only_disk != 0) {
    fmt::print("pipeline on disk, {} files: {:.2f} s after the last archive was written, of "
               "which {:.2f} s settling\n", total, disk.total, disk.settle);
    return 0;
  }
  // The same with the store (and the extraction folder) in memory: what the durable writes
  // of the database cost, apart from the rest of the work.
  double in_memory = -1;
  if (fs::is_directory("/dev/shm")) {
    const fs::path shm = fs::path("/dev/shm") / work.filename();
    const Timing t = run_pipeline("memory", shm);
    in_memory = t.total < 0 ? -1 : t.total - t.settle;
    std::error_code ec;
    fs::remove_all(shm, ec);
  }

  double tools = 0;
  bool tools_failed = false;
  {
    auto sim = start_sim("tools");
    const fs::path out = work / "tools";
    fs::create_directories(out);
    // One curl configuration per archive: its files one after another over one connection.
    for (size_t a = 0; a < archives; ++a) {
      std::ofstream c(work / fmt::format("curl-{:02}.conf", a));
      for (size_t f = 0; f < per_archive; ++f) {
        if (f > 0) c << "next\n";
        const fs::path file =
            out / fmt::format("a{:02}.zip", a) / fmt::format("inv-{:02}-{:02}.pdf", a, f);
        c << fmt::format("url = \"https://localhost:{}/throwsinglepack\"\n", sim->port());
        c << fmt::format("cacert = \"{}\"\ncert = \"{}\"\nkey = \"{}\"\n",
                         (certs / "ca.crt").string(), (certs / "client.pem").string(),
                         (certs / "client.key").string());
        c << "header = \"client_version: 1.1.0\"\noutput = \"/dev/null\"\nfail\n";
        c << fmt::format("form = \"files=@{}\"\n", file.string());
        const std::pair<const char*, std::string> fields[] = {
            {"user_id", std::to_string(kUser)}, {"company_id", std::to_string(kCompany)},
            {"device", kDevice}, {"signature", kSig}, {"batchNo", std::to_string(a + 1)},
            {"batchIndex", std::to_string(f + 1)}, {"batchTotal", std::to_string(per_archive)}};
        for (const auto& [name, value] : fields) c << fmt::format("form = \"{}={}\"\n", name, value);
      }
    }
    // The archives are written as the pipeline's are (copied, then renamed into place); the
    // clock starts when the last one is in place.
    const fs::path in = work / "tools-in";
    fs::create_directories(in / "staged");
    for (size_t a = 0; a < archives; ++a) {
      const std::string zip = fmt::format("a{:02}.zip", a);
      fs::copy_file(kept / zip, in / "staged" / zip);
    }
    for (size_t a = 0; a < archives; ++a) {
      const std::string zip = fmt::format("a{:02}.zip", a);
      fs::rename(in / "staged" / zip, in / zip);
    }
    const auto t0 = Clock::now();
    std::atomic<size_t> failures{0};
    RunParallel(
        archives, workers,
        [&](size_t a) {
          const fs::path dir = out / fmt::format("a{:02}.zip", a);
          fs::create_directories(dir);
          const std::string script = fmt::format(
              "bsdtar -xf '{}' -C '{}' && curl --no-progress-meter -K '{}'",
              (in / fmt::format("a{:02}.zip", a)).string(), dir.string(),
              (work / fmt::format("curl-{:02}.conf", a)).string());
          return std::vector<std::string>{"sh", "-c", script};
        },
        work, work / "tools.err", &failures);
    tools = std::chrono::duration<double>(Clock::now() - t0).count();
    size_t accepted = 0;
    for (const auto& r : sim->Records()) accepted += r["answer"].value("code", 0) == 200;
    if (failures != 0 || accepted != total) {
      fmt::print(stderr, "tools: {} commands failed, {} of {} uploads accepted; see {}\n",
                 failures.load(), accepted, total, (work / "tools.err").string());
      tools_failed = true;
    }
  }

  fmt::print("{} archives of {} PDFs of {} bytes dropped at once ({} files)\n", archives,
             per_archive, size, total);
  fmt::print("  pipeline, last archive written to last archive at status 1: {:.2f} s, less "
             "{:.2f} s settling: {:.2f} s ({:.0f} files/s)\n",
             disk.total, disk.settle, ours, total / ours);
  if (tools_failed) {
    fmt::print("  tools: a command failed; no figure\n");
  } else {
    fmt::print("  bsdtar -x && curl per archive, {} archives at once: {:.2f} s\n", workers, tools);
    fmt::print("  ratio pipeline / tools: {:.2f} (goal: at most 1.3)\n", ours / tools);
  }
  if (in_memory >= 0) {
    fmt::print("  pipeline with its store in memory (/dev/shm): {:.2f} s, ratio {:.2f}\n",
               in_memory, tools_failed ? 0.0 : in_memory / tools);
  }
  if (keep != 0) {
    fmt::print("work folder kept: {}\n", work.string());
  } else {
    std::error_code ec;
    fs::remove_all(work, ec);
  }
  return 0;
}
