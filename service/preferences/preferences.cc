/*
 * Reads and writes typed registry values through a RegistryStore. Each method opens the key
 * afresh, does one read or write and returns a plain ok flag, logging the cause of every failure.
 * Each reader accepts only its own family of value types, so a text value read as a number, or the
 * reverse, is rejected and its actual type is reported.
 */
#include "service/preferences/preferences.h"

#include "common/log.h"

namespace tally::prefs {
namespace {

using platform::RegistryType;

constexpr std::string_view kUnexpectedType = "unexpected key value type";

// Expandable strings count as text and are returned unexpanded.
bool IsText(RegistryType t) {
  return t == RegistryType::kString || t == RegistryType::kExpandString;
}

// Both widths come back in a uint64_t, so a QWORD above 32 bits, such as 4294967296, passes
// through whole.
bool IsNumber(RegistryType t) { return t == RegistryType::kDword || t == RegistryType::kQword; }

}  // namespace

Preferences::Preferences(platform::RegistryStore& store) : store_(store) {}

std::tuple<std::string, RegistryType, bool> Preferences::GetPreferenceStringValue(
    std::string_view key, std::string_view name) {
  auto opened = store_.OpenKey(key);
  if (!opened) {
    TLOG("open register key {} failed! error:{}\n", key, opened.error().message);
    return {"", RegistryType::kNone, false};
  }
  auto value = (*opened)->Read(name);
  if (!value) {
    TLOG("get register {} values error:{}\n", name, value.error().message);
    return {"", RegistryType::kNone, false};
  }
  if (!IsText(value->type)) {
    TLOG("get register {} values error:{}\n", name, kUnexpectedType);
    // The actual type is returned even on rejection. This lets a caller tell a wrong-typed value
    // from a missing value or key, which both report kNone.
    return {"", value->type, false};
  }
  return {value->text, value->type, true};
}

std::tuple<uint64_t, RegistryType, bool> Preferences::GetPreferenceIntValue(std::string_view key,
                                                                            std::string_view name) {
  auto opened = store_.OpenKey(key);
  if (!opened) {
    TLOG("open register key {} failed! error:{}\n", key, opened.error().message);
    return {0, RegistryType::kNone, false};
  }
  auto value = (*opened)->Read(name);
  if (!value) {
    TLOG("get register key {} values error:{}\n", name, value.error().message);
    return {0, RegistryType::kNone, false};
  }
  if (!IsNumber(value->type)) {
    TLOG("get register key {} values error:{}\n", name, kUnexpectedType);
    return {0, value->type, false};
  }
  return {value->number, value->type, true};
}

bool Preferences::SetPreferenceValueDWord(std::string_view key, std::string_view name,
                                          uint32_t value) {
  auto opened = store_.OpenKey(key);
  if (!opened) {
    TLOG("open register key {} failed! error:{}\n", key, opened.error().message);
    return false;
  }
  platform::RegistryValue v;
  v.type = RegistryType::kDword;
  v.number = value;
  if (Status s = (*opened)->Write(name, v); !s) {
    TLOG("set register key {} values error:{}\n", name, s.error().message);
    return false;
  }
  return true;
}

std::pair<std::string, std::string> Preferences::GetRpaExecAppPath() {
  // Only the texts are kept. A failed read yields an empty text, so an unreadable path shows up as
  // an empty string, and its reader has already logged the failure.
  auto [service, t1, ok1] = GetPreferenceStringValue(kTallydAppPathKey, "");
  auto [desktop, t2, ok2] = GetPreferenceStringValue(kVelmoraAppPathKey, "");
  return {service, desktop};
}

}  // namespace tally::prefs
