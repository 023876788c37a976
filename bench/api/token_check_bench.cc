// The cost of the session-token check in process, as the local API's handlers run it
// (Sessions::CheckToken on a real store, real hardware files and a real bcrypt token), and of
// its parts: the device identifier, the memoised token comparison, and the token row look-up
// of a first check. Prints p50 and p99 of each over many calls.
//
//   token_check_bench [--calls 100000]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/settings.h"
#include "platform/hardware_info.h"
#include "service/api/sessions.h"
#include "service/identity/device.h"
#include "service/identity/token.h"
#include "service/store/store.h"

namespace {

namespace fs = std::filesystem;
using namespace tally;
using Clock = std::chrono::steady_clock;

void Report(const std::string& what, size_t calls, const std::function<void()>& call) {
  std::vector<double> us;
  us.reserve(calls);
  for (size_t i = 0; i < calls; ++i) {
    const auto t0 = Clock::now();
    call();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  fmt::print("  {:<48} p50 {:8.2f} us   p99 {:8.2f} us\n", what, us[us.size() / 2],
             us[us.size() * 99 / 100]);
}

}  // namespace

int main(int argc, char** argv) {
  size_t calls = 100000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--calls") calls = std::strtoul(argv[i + 1], nullptr, 10);
  }
  const fs::path dir =
      fs::temp_directory_path() / fmt::format("tally-token-bench-{}", std::random_device()());
  fs::create_directories(dir);
  (void)Log::Get().OpenFile((dir / "rpa.log").string());

  // Hardware files as a machine has them: written long before the service starts.
  const fs::path board = dir / "board_serial";
  std::ofstream(board) << "BOARD-BENCH-0001\n";
  fs::last_write_time(board, fs::file_time_type::clock::now() - std::chrono::hours(1));
  Settings settings;
  settings.board_serial_file = board.string();  // /proc/cpuinfo stays the real one
  settings.machine_id_file = (dir / "machine-id").string();
  auto hardware = platform::NewHardwareInfo(settings.board_serial_file, settings.cpuinfo_file);
  identity::DeviceIdentity device(*hardware, settings);
  identity::TokenService tokens(settings);
  store::Store db(settings, [&device] { return device.GetDeviceUUID(); });
  if (!db.CreateLocalUserDB((dir / "rspa.dat").string())) return 1;
  api::Sessions sessions(db, device, tokens);

  model::UserInfo user{.UserId = 1001, .Name = "bench"};
  if (!sessions.UpdateUserToken("bench", user, device.GetDeviceUUID())) return 1;
  const std::string token = user.Token;

  fmt::print("token check, {} calls each\n", calls);
  Report("device identifier (GetDeviceUUID)", calls, [&] { (void)device.GetDeviceUUID(); });
  const std::string id = device.GetDeviceUUID();
  (void)tokens.CompareTokenString(1001, token, id);
  Report("memoised comparison (CompareTokenString)", calls,
         [&] { (void)tokens.CompareTokenString(1001, token, id); });
  Report("token row look-up (GetLocalUserInfoByToken)", std::min<size_t>(calls, 20000),
         [&] { (void)db.GetLocalUserInfoByToken(token); });
  (void)sessions.CheckToken(token, "bench");
  Report("whole check after the first (CheckToken)", calls,
         [&] { (void)sessions.CheckToken(token, "bench"); });
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
