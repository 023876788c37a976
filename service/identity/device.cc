/*
 * Derives the device identifier by hashing the board serial, the separator and the processor
 * identifiers, with the machine identifier file standing in for a missing board serial. The last
 * result is kept, keyed by the file stamps and the separator. GetDeviceUUID takes the stamps
 * before it reads the files, so a file that changes during the reading has different stamps at the
 * next call. UnchangedDeviceUUID only compares current stamps with the kept entry and never reads
 * the hardware.
 */
#include "service/identity/device.h"

#include <algorithm>

#include "common/digest.h"
#include "common/log.h"
#include "common/read_file.h"

namespace tally::identity {

std::string RemoveWhiteSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') out.push_back(c);
  }
  return out;
}

DeviceIdentity::DeviceIdentity(platform::HardwareInfo& hardware, const Settings& settings)
    : hardware_(hardware), settings_(settings) {}

std::string DeviceIdentity::GetCpuId() {
  Result<std::string> ids = hardware_.ProcessorIds();
  if (!ids) {
    TLOG("check cpu info failed. {}", ids.error().message);
    return {};
  }
  return RemoveWhiteSpace(*ids);
}

std::string DeviceIdentity::GetBaseBoardID() {
  Result<std::string> serial = hardware_.BoardSerial();
  std::string board = serial ? RemoveWhiteSpace(*serial) : std::string();
  if (!board.empty()) return board;

  Result<std::string> machine = ReadWholeFile(settings_.machine_id_file);
  std::string machine_id = machine ? RemoveWhiteSpace(*machine) : std::string();
  // The same on every request while the machine stays as it is: said once.
  if (!serial_missing_logged_.exchange(true)) {
    std::string why = serial ? "empty board serial" : serial.error().message;
    if (machine_id.empty()) {
      TLOG("{}", why);
    } else {
      TLOG("{}; using {} in its place", why, settings_.machine_id_file);
    }
  }
  return machine_id;
}

namespace {
// A file changed less than this long ago may change again without its times moving.
constexpr std::chrono::milliseconds kSettleMargin{2000};
}  // namespace

DeviceIdentity::Inputs DeviceIdentity::StampInputs() const {
  return Inputs{hardware_.SourceStamps(), platform::StampOf(settings_.machine_id_file),
                settings_.device_separator};
}

bool DeviceIdentity::Cacheable(const Inputs& inputs) {
  if (!inputs.hardware) return false;
  // A file with no stamp counts as settled, so an absent machine identifier file does not prevent
  // caching.
  auto settled = [](const std::optional<platform::FileStamp>& stamp) {
    return !stamp || platform::IsSettled(*stamp, kSettleMargin);
  };
  return std::all_of(inputs.hardware->begin(), inputs.hardware->end(), settled) &&
         settled(inputs.machine);
}

std::string DeviceIdentity::GetDeviceUUID() {
  const Inputs inputs = StampInputs();
  const bool cacheable = Cacheable(inputs);
  if (cacheable) {
    MutexLock lock(&cache_mu_);
    // The separator is part of Inputs, so a changed separator setting misses the cache even when
    // no file has moved.
    if (cached_inputs_ == inputs) return cached_id_;
  }
  // Board first, then processor: the order of the readings (and of their log lines).
  std::string board = GetBaseBoardID();
  std::string cpu = GetCpuId();
  std::string id = HexUpper(Md5(board + settings_.device_separator + cpu));
  // The lock is not held while the files are read, so two callers may both read them, and the
  // later write wins. An uncacheable reading clears the entry, so UnchangedDeviceUUID cannot
  // return an identifier formed from files that have since changed.
  MutexLock lock(&cache_mu_);
  if (cacheable) {
    cached_inputs_ = inputs;
    cached_id_ = id;
  } else {
    cached_inputs_.reset();
  }
  return id;
}

std::optional<std::string> DeviceIdentity::UnchangedDeviceUUID() {
  const Inputs inputs = StampInputs();
  if (!Cacheable(inputs)) return std::nullopt;
  MutexLock lock(&cache_mu_);
  if (cached_inputs_ != inputs) return std::nullopt;
  return cached_id_;
}

std::string DeviceIdentity::GetDeviceUUIDWithoutMachineId() {
  Result<std::string> serial = hardware_.BoardSerial();
  std::string board = serial ? RemoveWhiteSpace(*serial) : std::string();
  std::string cpu = GetCpuId();
  return HexUpper(Md5(board + settings_.device_separator + cpu));
}

}  // namespace tally::identity
