#include "service/identity/device.h"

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

std::string DeviceIdentity::GetDeviceUUID() {
  // Board first, then processor: the order of the readings (and of their log lines).
  std::string board = GetBaseBoardID();
  std::string cpu = GetCpuId();
  return HexUpper(Md5(board + settings_.device_separator + cpu));
}

std::string DeviceIdentity::GetDeviceUUIDWithoutMachineId() {
  Result<std::string> serial = hardware_.BoardSerial();
  std::string board = serial ? RemoveWhiteSpace(*serial) : std::string();
  std::string cpu = GetCpuId();
  return HexUpper(Md5(board + settings_.device_separator + cpu));
}

}  // namespace tally::identity
