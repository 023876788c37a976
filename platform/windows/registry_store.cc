// The registry under HKEY_LOCAL_MACHINE, in the native (64-bit) view. Keys are opened, never
// created, except through CreateKey, which only installation steps and tests call.
#include "platform/registry_store.h"

#include <cstring>
#include <vector>

#include "win_text.h"

namespace tally::platform {
namespace {

using win::Wide;
using win::WinError;

// A value name or key path the registry would read differently from what the caller meant:
// an empty key path, an empty or "." element, a leading or trailing backslash. Windows would
// accept some of them; refusing keeps the same rules as the store on disk.
bool IsValidKeyPath(std::string_view path) {
  if (path.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t sep = path.find('\\', start);
    std::string_view e = path.substr(start, sep == std::string_view::npos ? sep : sep - start);
    if (e.empty() || e == "." || e == ".." || e.find('/') != std::string_view::npos ||
        e.find('\0') != std::string_view::npos) {
      return false;
    }
    if (sep == std::string_view::npos) return true;
    start = sep + 1;
  }
}

Error InvalidPath(std::string_view path) {
  return MakeError("invalid registry key path \"" + std::string(path) + "\"",
                   ERROR_INVALID_PARAMETER);
}

class WinRegistryKey : public RegistryKey {
 public:
  WinRegistryKey(HKEY key, std::string path) : key_(key), path_(std::move(path)) {}
  ~WinRegistryKey() override { ::RegCloseKey(key_); }

  Result<RegistryValue> Read(std::string_view name) override {
    const std::wstring wname = Wide(name);
    DWORD type = 0;
    DWORD size = 0;
    LSTATUS rc = ::RegQueryValueExW(key_, wname.c_str(), nullptr, &type, nullptr, &size);
    std::vector<BYTE> data;
    // The value may grow between the two calls; ask again until it fits.
    while (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) {
      data.resize(size + sizeof(wchar_t));
      DWORD got = size;
      rc = ::RegQueryValueExW(key_, wname.c_str(), nullptr, &type, data.data(), &got);
      if (rc == ERROR_SUCCESS) {
        size = got;
        break;
      }
      size = got;
    }
    if (rc != ERROR_SUCCESS) return WinError(Where(name, "read"), static_cast<DWORD>(rc));

    RegistryValue v;
    switch (type) {
      case REG_DWORD:
        if (size != sizeof(DWORD)) return Unexpected(name);
        v.type = RegistryType::kDword;
        v.number = *reinterpret_cast<const DWORD*>(data.data());
        return v;
      case REG_QWORD: {
        if (size != sizeof(uint64_t)) return Unexpected(name);
        v.type = RegistryType::kQword;
        uint64_t q;
        std::memcpy(&q, data.data(), sizeof q);
        v.number = q;
        return v;
      }
      case REG_SZ:
      case REG_EXPAND_SZ: {
        v.type = type == REG_SZ ? RegistryType::kString : RegistryType::kExpandString;
        std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), size / sizeof(wchar_t));
        // Stored strings usually, but not always, end in one or more NULs.
        while (!text.empty() && text.back() == L'\0') text.pop_back();
        v.text = win::Utf8(text);
        return v;
      }
      default:
        return Unexpected(name);
    }
  }

  Status Write(std::string_view name, const RegistryValue& value) override {
    const std::wstring wname = Wide(name);
    LSTATUS rc;
    switch (value.type) {
      case RegistryType::kDword: {
        if (value.number > 0xFFFFFFFFull) {
          return MakeError(Where(name, "write") + ": number out of DWORD range",
                           ERROR_INVALID_PARAMETER);
        }
        DWORD d = static_cast<DWORD>(value.number);
        rc = ::RegSetValueExW(key_, wname.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&d),
                              sizeof d);
        break;
      }
      case RegistryType::kQword: {
        uint64_t q = value.number;
        rc = ::RegSetValueExW(key_, wname.c_str(), 0, REG_QWORD, reinterpret_cast<BYTE*>(&q),
                              sizeof q);
        break;
      }
      case RegistryType::kString:
      case RegistryType::kExpandString: {
        std::wstring text = Wide(value.text);
        rc = ::RegSetValueExW(key_, wname.c_str(), 0,
                              value.type == RegistryType::kString ? REG_SZ : REG_EXPAND_SZ,
                              reinterpret_cast<const BYTE*>(text.c_str()),
                              static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
        break;
      }
      default:
        return MakeError(Where(name, "write") + ": no value type", ERROR_INVALID_PARAMETER);
    }
    if (rc != ERROR_SUCCESS) return WinError(Where(name, "write"), static_cast<DWORD>(rc));
    return Ok();
  }

  Status Remove(std::string_view name) override {
    LSTATUS rc = ::RegDeleteValueW(key_, Wide(name).c_str());
    if (rc != ERROR_SUCCESS) return WinError(Where(name, "remove"), static_cast<DWORD>(rc));
    return Ok();
  }

 private:
  std::string Where(std::string_view name, std::string_view what) const {
    return std::string(what) + " registry value \"" + std::string(name) + "\" of " + path_;
  }
  Error Unexpected(std::string_view name) const {
    return MakeError(Where(name, "read") + ": unexpected value type", ERROR_INVALID_DATA);
  }

  HKEY key_;
  std::string path_;
};

class WinRegistryStore : public RegistryStore {
 public:
  Result<std::unique_ptr<RegistryKey>> OpenKey(std::string_view path) override {
    if (!IsValidKeyPath(path)) return InvalidPath(path);
    HKEY key = nullptr;
    // No redirection flag: a 64-bit process sees the native view.
    LSTATUS rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(path).c_str(), 0,
                                 KEY_QUERY_VALUE | KEY_SET_VALUE, &key);
    if (rc != ERROR_SUCCESS) {
      return WinError("open registry key " + std::string(path), static_cast<DWORD>(rc));
    }
    return std::unique_ptr<RegistryKey>(new WinRegistryKey(key, std::string(path)));
  }

  Status CreateKey(std::string_view path) override {
    if (!IsValidKeyPath(path)) return InvalidPath(path);
    HKEY key = nullptr;
    LSTATUS rc = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, Wide(path).c_str(), 0, nullptr,
                                   REG_OPTION_NON_VOLATILE, KEY_QUERY_VALUE, nullptr, &key,
                                   nullptr);
    if (rc != ERROR_SUCCESS) {
      return WinError("create registry key " + std::string(path), static_cast<DWORD>(rc));
    }
    ::RegCloseKey(key);
    return Ok();
  }

  // RegDeleteKeyW refuses a key with sub-keys, as the store on disk does.
  Status DeleteKey(std::string_view path) override {
    if (!IsValidKeyPath(path)) return InvalidPath(path);
    LSTATUS rc = ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, Wide(path).c_str());
    if (rc != ERROR_SUCCESS) {
      return WinError("delete registry key " + std::string(path), static_cast<DWORD>(rc));
    }
    return Ok();
  }
};

}  // namespace

// On Windows the registry is the system's own; `root` has no meaning there.
std::unique_ptr<RegistryStore> NewRegistryStore(const std::string& /*root*/) {
  return std::make_unique<WinRegistryStore>();
}

}  // namespace tally::platform
