// The device identifier that binds tokens, the database key and platform calls to this
// machine: MD5 of board serial + separator + processor identifier, as 32 upper-case hex
// digits. Recomputed on every call (a changed board or processor list takes effect at once);
// no process is started. Thread-safe when the HardwareInfo is.
#pragma once

#include <string>

#include "common/settings.h"
#include "platform/hardware_info.h"

namespace tally::identity {

class DeviceIdentity {
 public:
  // Both must outlive this object.
  DeviceIdentity(platform::HardwareInfo& hardware, const Settings& settings);

  // The processor identifier(s) without white space; empty (and logged as "check cpu info
  // failed. <error>") when they cannot be read.
  std::string GetCpuId();
  // The board serial without white space; empty (the error logged) when it cannot be read.
  std::string GetBaseBoardID();
  // Formed even when both are empty (then from the separator alone).
  std::string GetDeviceUUID();

 private:
  platform::HardwareInfo& hardware_;
  const Settings& settings_;
};

// `text` without space, tab, line feed, form feed and carriage return.
std::string RemoveWhiteSpace(std::string_view text);

}  // namespace tally::identity
