// Uploads N files of S bytes to the platform simulator with 2, 4 and 8 concurrent callers,
// through the project's HTTPS client and through curl's command line (one invocation, its
// --parallel mode reusing connections), and prints files per second and the TLS handshakes
// each made (connections that carried calls, as the simulator saw them).
//
//   bench_platform_client [--files N] [--size BYTES] [--callers 2,4,8]
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/http_client/https_client.h"
#include "tests/support/platform_sim_process.h"
#include "common/log.h"

namespace {

using tally::http::ClientConfig;
using tally::http::FormFields;
using tally::http::HttpsClient;
using tally::http::testing::PlatformSimProcess;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Figures of one round. `handshakes` and `accepted` come from the simulator's records, so each
// round needs a simulator of its own for the figures to cover that round alone.
struct Round {
  double seconds = 0;
  size_t handshakes = 0;
  size_t accepted = 0;  // uploads the simulator answered with code 200
};

// batchIndex is 1-based, so file 0 sends 1. Every upload shares batch 9000, and batchTotal stays
// fixed whatever the file count.
FormFields UploadFields(size_t index) {
  return {{"user_id", "10001"},
          {"company_id", "501"},
          {"device", "BENCHDEVICE0000000000000000000001"},
          {"signature", "sig-501-3f9a1c7e"},
          {"batchNo", "9000"},
          {"batchIndex", std::to_string(index + 1)},
          {"batchTotal", "1000000"}};
}

// A record whose answer has no code counts as 0 and so is not accepted.
size_t Accepted(const PlatformSimProcess& sim) {
  size_t ok = 0;
  for (const auto& record : sim.Records()) {
    if (record["answer"].value("code", 0) == 200) ++ok;
  }
  return ok;
}

// `callers` threads share one HttpsClient and draw file indices from one atomic counter, so each
// file is uploaded once whatever the thread count. The time runs from before the first thread
// starts to the last join.
Round RunClient(const ClientConfig& base, const PlatformSimProcess& sim,
                const std::vector<fs::path>& files, int callers) {
  ClientConfig config = base;
  config.port = sim.port();
  HttpsClient client(config);  // a fresh transport per round
  std::atomic<size_t> next{0};
  std::atomic<size_t> failed{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&] {
      // next++ hands out 0, 1, 2 and so on. A thread stops at the first index it draws at or past
      // the end, so with 500 files and 8 callers the draws 500 to 507 end the eight threads.
      for (size_t i = next++; i < files.size(); i = next++) {
        auto pack = client.UploadFile(config.host, config.port, "/throwsinglepack", UploadFields(i),
                                      "files", {{"client_version", {"1.1.0"}}}, files[i].string());
        // Failures are only counted for the message below; the round's figure of accepted uploads
        // comes from the simulator instead.
        if (pack.Code != 200) ++failed;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  Round round;
  round.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  round.handshakes = sim.CallConnections();
  round.accepted = Accepted(sim);
  if (failed > 0) fmt::print(stderr, "client: {} uploads failed\n", failed.load());
  return round;
}

// Writes one curl config with parallel mode capped at `callers` transfers, one block per file,
// then times a single curl process over all of them.
Round RunCurl(const fs::path& work, const ClientConfig& base, const PlatformSimProcess& sim,
              const std::vector<fs::path>& files, int callers) {
  const fs::path config_file = work / fmt::format("curl-{}.conf", callers);
  {
    std::ofstream out(config_file);
    out << "parallel\nparallel-max = " << callers << "\n";
    for (size_t i = 0; i < files.size(); ++i) {
      // "next" starts a separate operation, so each URL keeps its own options instead of adding
      // them to the first one.
      if (i > 0) out << "next\n";
      out << fmt::format("url = \"https://localhost:{}/throwsinglepack\"\n", sim.port());
      out << fmt::format("cacert = \"{}\"\ncert = \"{}\"\nkey = \"{}\"\n", base.ca_file.string(),
                         base.cert_file.string(), base.key_file.string());
      out << "header = \"client_version: 1.1.0\"\noutput = \"/dev/null\"\n";
      out << fmt::format("form = \"files=@{}\"\n", files[i].string());
      for (const auto& [name, value] : UploadFields(i)) {
        out << fmt::format("form = \"{}={}\"\n", name, value);
      }
    }
  }
  namespace bp = boost::process;
  const auto start = Clock::now();
  // The timed span includes starting curl and reading its config.
  int rc = bp::system(bp::search_path("curl"), "--no-progress-meter", "-K", config_file.string(),
                      bp::std_out > bp::null, bp::std_err > (work / "curl.err").string());
  Round round;
  round.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // A nonzero exit is only reported; the round is still returned, and the accepted count in main
  // decides whether the run failed.
  if (rc != 0) fmt::print(stderr, "curl ended with status {}\n", rc);
  round.handshakes = sim.CallConnections();
  round.accepted = Accepted(sim);
  return round;
}

// Splits on commas and converts each piece with atoi, so "2,4,8" gives {2, 4, 8}. An empty piece
// gives 0, so "4," gives {4, 0}.
std::vector<int> ParseList(const std::string& text) {
  std::vector<int> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    out.push_back(std::atoi(text.substr(pos, comma - pos).c_str()));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  size_t file_count = 500;
  size_t file_size = 100 * 1024;
  std::vector<int> caller_counts = {2, 4, 8};
  // Flags are read in pairs. An unknown flag is skipped together with its value, and a flag at the
  // end without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--files") file_count = std::strtoul(argv[i + 1], nullptr, 10);
    if (flag == "--size") file_size = std::strtoul(argv[i + 1], nullptr, 10);
    if (flag == "--callers") caller_counts = ParseList(argv[i + 1]);
  }

  const fs::path work = tally::http::testing::MakeTempDir("tally-client-bench");
  (void)tally::Log::Get().OpenFile((work / "rpa.log").string());
  if (auto made = tally::http::testing::ProvisionCerts(work / "certs"); !made) {
    fmt::print(stderr, "{}\n", made.error().message);
    return 1;
  }
  const fs::path certs = work / "certs" / "prdcert";
  ClientConfig config;
  config.ca_file = certs / "ca.crt";
  config.cert_file = certs / "client.pem";
  config.key_file = certs / "client.key";
  config.host = "localhost";

  std::vector<fs::path> files;
  // A fixed seed gives the same file bytes on every run.
  std::mt19937_64 random(42);
  fs::create_directories(work / "files");
  for (size_t i = 0; i < file_count; ++i) {
    std::string bytes(file_size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    files.push_back(work / "files" / fmt::format("invoice-{:04}.pdf", i));
    std::ofstream(files.back(), std::ios::binary) << bytes;
  }

  fmt::print("platform client: {} files of {} bytes to the simulator (mutual TLS, HTTP/1.1)\n",
             file_count, file_size);
  fmt::print("{:>7}  {:>14}  {:>10}  {:>12}  {:>10}  {:>10}\n", "callers", "client files/s",
             "handshakes", "curl files/s", "handshakes", "ratio");
  int status = 0;
  // Each caller count gets two fresh simulators, first for the client and then for curl. Each
  // simulator is scoped to its block, so it is gone before the next one starts.
  for (int callers : caller_counts) {
    auto start_sim = [&](const std::string& name) {
      PlatformSimProcess::Options options;
      options.cert_dir = certs;
      options.work_dir = work / fmt::format("sim-{}-{}", name, callers);
      options.keep_file_bytes = false;
      auto sim = PlatformSimProcess::Start(options);
      if (!sim) {
        fmt::print(stderr, "{}\n", sim.error().message);
        std::exit(1);
      }
      return std::move(*sim);
    };
    Round ours, theirs;
    {
      auto sim = start_sim("client");
      ours = RunClient(config, *sim, files, callers);
    }
    {
      auto sim = start_sim("curl");
      theirs = RunCurl(work, config, *sim, files, callers);
    }
    // Rate is files over seconds, so 500 files in 2.5 s gives 200 files/s. A ratio above 1 means
    // the project's client was faster than curl.
    const double ours_rate = static_cast<double>(file_count) / ours.seconds;
    const double theirs_rate = static_cast<double>(file_count) / theirs.seconds;
    fmt::print("{:>7}  {:>14.1f}  {:>10}  {:>12.1f}  {:>10}  {:>10.2f}\n", callers, ours_rate,
               ours.handshakes, theirs_rate, theirs.handshakes, ours_rate / theirs_rate);
    // A shortfall sets the exit status to 1, but the row is still printed and the remaining caller
    // counts still run.
    if (ours.accepted != file_count || theirs.accepted != file_count) {
      fmt::print(stderr, "accepted uploads: client {}, curl {} (of {})\n", ours.accepted,
                 theirs.accepted, file_count);
      status = 1;
    }
  }
  std::error_code ec;
  // Passing an error_code keeps a failed removal from throwing at the end of the run.
  fs::remove_all(work, ec);
  return status;
}
