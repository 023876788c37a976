// The device identifier that binds tokens, the database key and platform calls to this
// machine: MD5 of board serial + separator + processor identifier, as 32 upper-case hex
// digits. Where the firmware reports no board serial, the machine identifier file stands in
// for it, so that installations on identical virtual hardware still differ. No process is
// started. Thread-safe when the HardwareInfo is.
//
// Every request's token check needs the identifier, and reading the hardware files costs
// tens of microseconds (more on machines with many processors). So the last identifier is
// kept with the stamps of the files it was read from (board serial, processor list, machine
// identifier) and given again while those stamps are unchanged and settled; any change to a
// file takes effect at the next call, as if it were recomputed every time.
#pragma once

#include <optional>

#include <atomic>
#include <string>

#include "common/mutex.h"
#include "common/settings.h"
#include "platform/file_stamp.h"
#include "platform/hardware_info.h"

namespace tally::identity {

class DeviceIdentity {
 public:
  // Both must outlive this object.
  DeviceIdentity(platform::HardwareInfo& hardware, const Settings& settings);

  // The processor identifier(s) without white space; empty (and logged as "check cpu info
  // failed. <error>") when they cannot be read.
  std::string GetCpuId();
  // The board serial without white space. When it cannot be read or is blank: the content
  // of the machine identifier file (settings) without white space, or empty when that cannot
  // be read either. The missing serial is logged on the first such call only.
  std::string GetBaseBoardID();
  // Formed even when both are empty (then from the separator alone).
  std::string GetDeviceUUID();
  // The identifier GetDeviceUUID gave last, while the files it was read from keep the stamps
  // they had then (their stamps are looked at, their content is not read): nothing when it was
  // never kept, or a file has changed since. For a caller that must not wait for a file.
  std::optional<std::string> UnchangedDeviceUUID();
  // The identifier as formed before the machine identifier stood in for a missing board
  // serial (then from the separator and the processor alone); the same as GetDeviceUUID where
  // the serial is readable. For moving data keyed by the older form; logs nothing about the
  // board.
  std::string GetDeviceUUIDWithoutMachineId();

 private:
  // The stamps of the files the identifier is read from, taken before reading them, and the
  // separator it is formed with.
  struct Inputs {
    std::optional<std::vector<std::optional<platform::FileStamp>>> hardware;
    std::optional<platform::FileStamp> machine;
    std::string separator;
    bool operator==(const Inputs&) const = default;
  };
  // True when `inputs` may stand for the files' content: the hardware reports its stamps and
  // each file there is settled.
  static bool Cacheable(const Inputs& inputs);
  Inputs StampInputs() const;

  platform::HardwareInfo& hardware_;
  const Settings& settings_;
  std::atomic<bool> serial_missing_logged_{false};

  Mutex cache_mu_;
  std::optional<Inputs> cached_inputs_ GUARDED_BY(cache_mu_);
  std::string cached_id_ GUARDED_BY(cache_mu_);
};

// `text` without space, tab, line feed, form feed and carriage return.
std::string RemoveWhiteSpace(std::string_view text);

}  // namespace tally::identity
