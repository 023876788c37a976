// Prints the cost of a first token check (a real bcrypt verification), of a repeated check of
// an already verified pair, of the device identifier and of writing envelopes.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "common/log.h"
#include "service/envelope/predefined.h"
#include "service/identity/device.h"
#include "service/identity/token.h"

namespace {

using namespace tally;

// The same device string goes to token creation and to every check, so each comparison is of a
// matching pair.
const std::string kDevice = "B87D0C4EF4AF2255BCAE316BB6AB773E";

std::filesystem::path ScratchDir() {
  // The static lambda runs once, on the first call, so the directory is created and the log file
  // opened only once however many benchmarks call this.
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / "tally_foundation_bench";
    std::filesystem::create_directories(d);
    // Log lines of the measured code go to a file, as in the service.
    (void)Log::Get().OpenFile((d / "rpa.log").string());
    return d;
  }();
  return dir;
}

void BM_CompareTokenFirstCheck(benchmark::State& state) {
  Settings settings;
  identity::TokenService tokens(settings, 0);  // nothing remembered: bcrypt every time
  std::string token = tokens.CreateTokenString(1001, kDevice);
  for (auto _ : state) benchmark::DoNotOptimize(tokens.CompareTokenString(1001, token, kDevice));
}
// Each iteration costs a full verification, so a fixed ten iterations keeps the run short.
BENCHMARK(BM_CompareTokenFirstCheck)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_CompareTokenRepeatedCheck(benchmark::State& state) {
  Settings settings;
  identity::TokenService tokens(settings);
  std::string token = tokens.CreateTokenString(1001, kDevice);
  // This untimed check makes the pair already verified, so no timed iteration pays the first-check
  // cost.
  tokens.CompareTokenString(1001, token, kDevice);
  for (auto _ : state) benchmark::DoNotOptimize(tokens.CompareTokenString(1001, token, kDevice));
}
BENCHMARK(BM_CompareTokenRepeatedCheck)->Unit(benchmark::kMicrosecond);

void BM_GetDeviceUUID(benchmark::State& state) {
  auto board = ScratchDir() / "board_serial";
  // The temporary stream is flushed and closed at the end of this statement, before
  // NewHardwareInfo is given the path.
  std::ofstream(board) << "To be filled by O.E.M.\n";
  Settings settings;
  auto hw = platform::NewHardwareInfo(board.string(), settings.cpuinfo_file);
  identity::DeviceIdentity device(*hw, settings);
  for (auto _ : state) benchmark::DoNotOptimize(device.GetDeviceUUID());
}
BENCHMARK(BM_GetDeviceUUID)->Unit(benchmark::kMicrosecond);

// The names below mix non-ASCII text with &, < and >, so the written JSON carries such characters.
struct Company {
  int64_t id;
  std::string name;
  std::string token;
  void ToJson(json::Writer& w) const {
    w.BeginObject().Key("company_id").Int(id).Key("name").String(name).Key("token").String(token);
    w.EndObject();
  }
};

void BM_EnvelopeWrite(benchmark::State& state) {
  // Called only for its effect: the directory exists and the log is open before the timed loop.
  ScratchDir();
  std::vector<Company> companies;
  // range(0) is 0, 1 or 50 (see the registration below); 0 writes an empty data list.
  for (int i = 0; i < state.range(0); ++i) {
    companies.push_back({i, "公司 & <名称> " + std::to_string(i), "$2a$10$abcdefghijklmnopqrstuv"});
  }
  envelope::Response answer = envelope::OK().WithData(companies);
  std::string body;
  envelope::Sink sink = [&body](std::string_view bytes) -> Result<size_t> {
    // Replaces rather than appends, so `body` keeps the bytes of the latest call.
    body.assign(bytes);
    return bytes.size();
  };
  for (auto _ : state) {
    benchmark::DoNotOptimize(answer.WriteWithReqId(sink, "queryUserSettings@123456789"));
  }
  // Bytes of one written envelope times iterations: a 2000-byte body over 500 iterations reports
  // 1,000,000 bytes.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_EnvelopeWrite)->Arg(0)->Arg(1)->Arg(50)->Unit(benchmark::kMicrosecond);

void BM_EnvelopeString(benchmark::State& state) {
  // Built once outside the loop, so only String() is timed.
  envelope::Response answer = envelope::OK().WithData(true).WithReqId("isWatching@12");
  for (auto _ : state) benchmark::DoNotOptimize(answer.String());
}
BENCHMARK(BM_EnvelopeString);

}  // namespace

BENCHMARK_MAIN();
