// The registration of an event source: entries of the registry store, the same on every
// system (on Windows the real registry, elsewhere the store's own file).
#include <string>

#include "platform/event_log.h"
#include "platform/registry_store.h"

namespace tally::platform {
namespace {

constexpr std::string_view kSourcesKey =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

}  // namespace

Status InstallEventSource(RegistryStore& registry, std::string_view source) {
  std::string path = std::string(kSourcesKey) + std::string(source);
  if (auto existing = registry.OpenKey(path); existing) {
    return MakeError(path + " registry key already exists");
  }
  if (auto st = registry.CreateKey(path); !st) return st;
  auto key = registry.OpenKey(path);
  if (!key) return key.error();
  Status st = (*key)->Write("EventMessageFile", {RegistryType::kExpandString, 0,
                                                 "%SystemRoot%\\System32\\EventCreate.exe"});
  if (st) st = (*key)->Write("TypesSupported", {RegistryType::kDword, 7, ""});
  if (st) st = (*key)->Write("CustomSource", {RegistryType::kDword, 1, ""});
  if (!st) {
    key->reset();
    [[maybe_unused]] Status undone = registry.DeleteKey(path);
  }
  return st;
}

Status RemoveEventSource(RegistryStore& registry, std::string_view source) {
  return registry.DeleteKey(std::string(kSourcesKey) + std::string(source));
}

}  // namespace tally::platform
