// Secrets for the current Windows user through DPAPI: each secret is sealed with
// CryptProtectData (only this user, on this machine, can unseal it) and the sealed bytes are
// kept in "%LOCALAPPDATA%\<application>\secrets\<account in hex>".
#include "platform/secret_store.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../win_text.h"
#include "platform/file_replace.h"
// After windows.h, which it builds on.
#include <dpapi.h>

namespace tally::platform {
namespace {

namespace fs = std::filesystem;

// Each byte becomes two lowercase hex digits, so any account text gives a plain file name: account
// "a" gives "61".
std::string Hex(const std::string& text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Each call resolves the account's file afresh from LOCALAPPDATA. Store seals and writes that
// file, Read loads and unseals it, and Forget deletes it. application_ both names the folder and
// supplies the entropy.
class DpapiSecretStore : public SecretStore {
 public:
  explicit DpapiSecretStore(std::string application) : application_(std::move(application)) {}

  Status Store(const std::string& account, const std::string& secret) override {
    auto file = FileOf(account, true);
    if (!file) return file.error();
    // DATA_BLOB holds a non-const pointer, hence the const_cast on the secret's bytes.
    DATA_BLOB in{static_cast<DWORD>(secret.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(secret.data()))};
    DATA_BLOB entropy = Entropy();
    DATA_BLOB out{};
    if (!::CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out)) {
      return win::WinError("CryptProtectData");
    }
    // The sealed bytes are copied out before LocalFree releases the buffer the system allocated
    // for `out`.
    std::string sealed(reinterpret_cast<const char*>(out.pbData), out.cbData);
    ::LocalFree(out.pbData);
    return ReplaceFileContent(win::Utf8(file->wstring()), sealed, fs::perms::owner_read |
                                                                      fs::perms::owner_write);
  }

  Result<std::string> Read(const std::string& account) override {
    auto file = FileOf(account, false);
    if (!file) return file.error();
    std::ifstream f(*file, std::ios::binary);
    // An absent account and an empty stored secret both read as an empty string.
    if (!f) return std::string();  // nothing stored
    std::ostringstream sealed;
    sealed << f.rdbuf();
    std::string bytes = sealed.str();
    DATA_BLOB in{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(bytes.data())};
    DATA_BLOB entropy = Entropy();
    DATA_BLOB out{};
    // Unsealing needs the same entropy that Store used, so a store under another application name
    // fails here.
    if (!::CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                              &out)) {
      return win::WinError("CryptUnprotectData " + win::Utf8(file->wstring()));
    }
    std::string secret(reinterpret_cast<const char*>(out.pbData), out.cbData);
    ::SecureZeroMemory(out.pbData, out.cbData);
    ::LocalFree(out.pbData);
    return secret;
  }

  Status Forget(const std::string& account) override {
    auto file = FileOf(account, false);
    if (!file) return file.error();
    // A file or folder that is already absent counts as forgotten, so Forget on an unknown account
    // returns Ok.
    if (!::DeleteFileW(file->c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND &&
        ::GetLastError() != ERROR_PATH_NOT_FOUND) {
      return win::WinError("delete " + win::Utf8(file->wstring()));
    }
    return Ok();
  }

 private:
  // The application's name seals with every secret, so another program of the same user that
  // reads the file cannot unseal it by the same call alone.
  DATA_BLOB Entropy() {
    return DATA_BLOB{static_cast<DWORD>(application_.size()),
                     reinterpret_cast<BYTE*>(application_.data())};
  }

  Result<fs::path> FileOf(const std::string& account, bool create_folder) {
    wchar_t buf[MAX_PATH];
    // On success n counts the characters without the terminating zero. A value of MAX_PATH or more
    // means the buffer was too small and is treated like an unset variable.
    DWORD n = ::GetEnvironmentVariableW(L"LOCALAPPDATA", buf, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return MakeError("LOCALAPPDATA is not set");
    fs::path dir = fs::path(std::wstring(buf, n)) / win::Wide(application_) / L"secrets";
    // Read and Forget pass false, so looking up an account never creates its folder.
    if (create_folder) {
      std::error_code ec;
      fs::create_directories(dir, ec);
      if (ec) return MakeError("make " + win::Utf8(dir.wstring()) + ": " + ec.message());
    }
    return dir / win::Wide(Hex(account));
  }

  std::string application_;
};

}  // namespace

std::unique_ptr<SecretStore> NewSecretStore(const std::string& application) {
  return std::make_unique<DpapiSecretStore>(application);
}

}  // namespace tally::platform
