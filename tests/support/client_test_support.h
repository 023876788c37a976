// Shared pieces of the HTTPS client tests: certificate material made once per source tree,
// extra server certificates, a per-test log file and a simulator started per test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "common/http_client/https_client.h"
#include "tests/support/platform_sim_process.h"
#include "common/log.h"

namespace tally::http::testing {

inline std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Material from scripts/provision-certs, made once and shared by every test process: RSA 4096
// keys make a fresh run take seconds. Provisioned into a private folder that is then renamed
// into place, so concurrent test processes never see half of it.
inline fs::path ProvisionedCerts() {
  static const fs::path dir = [] {
    const fs::path script = SourceDir() / "scripts" / "provision-certs";
    const auto stamp = fs::last_write_time(script).time_since_epoch().count();
    const std::string key = std::to_string(
        std::hash<std::string>{}(SourceDir().string() + "|" + std::to_string(stamp)));
    const fs::path cache = fs::temp_directory_path() / ("tally-client-test-certs-" + key);
    if (fs::exists(cache / "prdcert" / "sim-server.pem")) return cache;
    const fs::path fresh = MakeTempDir("tally-certs-new");
    Status made = ProvisionCerts(fresh / "certs");
    if (!made) {
      ADD_FAILURE() << made.error().message;
      return fresh / "certs";
    }
    std::error_code ec;
    fs::rename(fresh / "certs", cache, ec);  // fails when another process was first
    fs::remove_all(fresh, ec);
    return cache;
  }();
  return dir;
}

inline fs::path PlatformCertDir() { return ProvisionedCerts() / "prdcert"; }

// Issues a server certificate and key into `out_dir` as sim-server.pem/.key, signed by
// `issuer_crt`/`issuer_key` (made self-signed first when `issuer_key` does not exist yet),
// naming `san` ("DNS:localhost,IP:127.0.0.1").
inline Status IssueServerCert(const fs::path& out_dir, const fs::path& issuer_crt,
                              const fs::path& issuer_key, const std::string& san) {
  fs::create_directories(out_dir);
  const fs::path script = out_dir / "issue.sh";
  WriteText(script, R"(set -e
out=$1 ca=$2 cakey=$3 san=$4
if [ ! -s "$cakey" ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$cakey" -out "$ca" -days 30 \
    -subj "/CN=Foreign Authority" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign"
fi
openssl req -newkey rsa:2048 -nodes -keyout "$out/sim-server.key" -out "$out/req.csr" \
  -subj "/CN=server"
printf 'basicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n' \
  "$san" > "$out/ext.cnf"
openssl x509 -req -in "$out/req.csr" -CA "$ca" -CAkey "$cakey" -CAcreateserial \
  -CAserial "$out/ca.srl" -days 30 -extfile "$out/ext.cnf" -out "$out/sim-server.pem"
)");
  return RunProgram({"/bin/bash", script.string(), out_dir.string(), issuer_crt.string(),
                     issuer_key.string(), san},
                    out_dir / "issue.log");
}

// A test with its own folder, its own log file and (on request) its own simulator that trusts
// the provisioned platform authority.
class ClientTestBase : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("tally-client-test");
    log_path_ = dir_ / "rpa.log";
    ASSERT_TRUE(Log::Get().OpenFile(log_path_.string()).has_value());
  }

  void TearDown() override {
    sims_.clear();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Starts a simulator serving `cert_dir` (default: the provisioned platform folder).
  PlatformSimProcess& StartSim(const std::string& scenario = "", fs::path cert_dir = {},
                               bool keep_file_bytes = true) {
    PlatformSimProcess::Options options;
    options.cert_dir = cert_dir.empty() ? PlatformCertDir() : cert_dir;
    options.work_dir = dir_ / ("sim" + std::to_string(sims_.size()));
    options.scenario = scenario;
    options.keep_file_bytes = keep_file_bytes;
    auto sim = PlatformSimProcess::Start(options);
    if (!sim) {
      ADD_FAILURE() << sim.error().message;
      std::abort();
    }
    sims_.push_back(std::move(*sim));
    return *sims_.back();
  }

  // The platform client configuration for a simulator on `port`.
  ClientConfig Config(int port) const {
    ClientConfig config;
    config.ca_file = PlatformCertDir() / "ca.crt";
    config.cert_file = PlatformCertDir() / "client.pem";
    config.key_file = PlatformCertDir() / "client.key";
    config.host = "localhost";
    config.port = port;
    return config;
  }

  std::string LogText() const { return ReadText(log_path_); }

  fs::path dir_;
  fs::path log_path_;
  std::vector<std::unique_ptr<PlatformSimProcess>> sims_;
};

}  // namespace tally::http::testing
