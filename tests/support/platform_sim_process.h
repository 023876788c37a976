// The platform simulator (tools/platform-sim) run as a child process, for tests and benchmarks
// of the HTTPS client: certificate material from scripts/provision-certs, a free port, and the
// record of every call read back from its JSON-lines file.
#pragma once

#define BOOST_PROCESS_USE_STD_FS 1
#include <algorithm>
#include <boost/process.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"

namespace tally::http::testing {

namespace fs = std::filesystem;

// The source tree: $TALLY_SOURCE_DIR, else the folder the build was configured from.
inline fs::path SourceDir() {
  if (const char* env = std::getenv("TALLY_SOURCE_DIR"); env != nullptr && *env != '\0') {
    return env;
  }
#ifdef TALLY_SOURCE_DIR
  return TALLY_SOURCE_DIR;
#else
  return fs::current_path();
#endif
}

// A fresh folder below the system's temporary folder.
inline fs::path MakeTempDir(const std::string& prefix) {
  std::random_device rd;
  for (;;) {
    fs::path dir = fs::temp_directory_path() / (prefix + "-" + std::to_string(rd()));
    if (fs::create_directory(dir)) return dir;
  }
}

// Runs a program and waits for it; its output goes to `log` (appended).
inline Status RunProgram(const std::vector<std::string>& argv, const fs::path& log) {
  namespace bp = boost::process;
  std::error_code ec;
  int rc = bp::system(bp::exe = argv.front(),
                      bp::args = std::vector<std::string>(argv.begin() + 1, argv.end()),
                      (bp::std_out & bp::std_err) > log.string(), ec);
  if (ec) return MakeError(argv.front() + ": " + ec.message());
  if (rc != 0) return MakeError(argv.front() + " ended with status " + std::to_string(rc));
  return Ok();
}

// scripts/provision-certs DIR: DIR/prdcert holds ca.crt, ca.key, client.pem, client.key,
// sim-server.pem and sim-server.key.
inline Status ProvisionCerts(const fs::path& dir) {
  return RunProgram(
      {"/bin/bash", (SourceDir() / "scripts" / "provision-certs").string(), dir.string()},
      dir.string() + ".provision.log");
}

class PlatformSimProcess {
 public:
  struct Options {
    fs::path cert_dir;     // ca.crt, sim-server.pem, sim-server.key
    fs::path work_dir;     // port file, record and scenario go here
    std::string scenario;  // JSON text; empty: the simulator's demo scenario
    bool keep_file_bytes = true;
  };

  static Result<std::unique_ptr<PlatformSimProcess>> Start(const Options& options) {
    namespace bp = boost::process;
    fs::create_directories(options.work_dir);
    auto sim = std::unique_ptr<PlatformSimProcess>(new PlatformSimProcess);
    sim->record_ = options.work_dir / "requests.jsonl";
    const fs::path port_file = options.work_dir / "sim.port";
    fs::remove(port_file);
    std::vector<std::string> args = {
        (SourceDir() / "tools" / "platform-sim" / "platform_sim.py").string(),
        "--cert-dir",
        options.cert_dir.string(),
        "--port",
        "0",
        "--port-file",
        port_file.string(),
        "--record",
        sim->record_.string()};
    if (!options.scenario.empty()) {
      const fs::path scenario = options.work_dir / "scenario.json";
      std::ofstream(scenario) << options.scenario;
      args.insert(args.end(), {"--scenario", scenario.string()});
    }
    if (!options.keep_file_bytes) args.push_back("--no-file-bytes");
    const fs::path python = bp::search_path("python3");
    if (python.empty()) return MakeError("python3 not found");
    std::error_code ec;
    sim->child_ = bp::child(bp::exe = python, bp::args = args, bp::std_out > bp::null,
                            bp::std_err > (options.work_dir / "sim.err").string(), ec);
    if (ec) return MakeError("cannot start the platform simulator: " + ec.message());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(port_file)) {
      if (!sim->child_.running()) {
        return MakeError("the platform simulator ended at start; see " +
                         (options.work_dir / "sim.err").string());
      }
      if (std::chrono::steady_clock::now() > deadline) {
        return MakeError("the platform simulator did not start");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream(port_file) >> sim->port_;
    return sim;
  }

  ~PlatformSimProcess() {
    std::error_code ec;
    if (child_.running(ec)) child_.terminate(ec);
    child_.wait(ec);
  }

  int port() const { return port_; }

  // Every platform call received so far, oldest first (member order kept as recorded).
  std::vector<nlohmann::ordered_json> Records() const {
    std::vector<nlohmann::ordered_json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(nlohmann::ordered_json::parse(line));
    }
    return out;
  }

  // TLS connections that carried platform calls so far.
  size_t CallConnections() const {
    std::vector<int64_t> seen;
    for (const auto& record : Records()) {
      int64_t id = record.value("connection", int64_t{-1});
      if (std::find(seen.begin(), seen.end(), id) == seen.end()) seen.push_back(id);
    }
    return seen.size();
  }

 private:
  PlatformSimProcess() = default;

  boost::process::child child_;
  fs::path record_;
  int port_ = 0;
};

}  // namespace tally::http::testing
