// The registry store on disk: under the root, one folder per key (backslashes in key paths
// become folder levels) and one file per value, named after the value ("(default)" for the
// unnamed one), holding one line "dword:N", "qword:N", "sz:TEXT" or "expand_sz:TEXT".
#include "platform/registry_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/never_wait.h"

namespace tally::platform {
namespace {

namespace fs = std::filesystem;

// File name used for the empty value name, since an empty string cannot name a file.
constexpr std::string_view kDefaultValueFile = "(default)";

Error PosixError(const std::string& context, int err) {
  return MakeError(context + ": " + std::strerror(err), err);
}

// Carries no context text, for callers whose own message already names the key.
Error OsError(int err) { return MakeError(std::strerror(err), err); }

// A name that stays one path element inside its folder: no separator, no NUL, not "." or
// "..", not empty. Key paths and value names from callers cannot leave the root.
bool IsSafeElement(std::string_view e) {
  return !e.empty() && e != "." && e != ".." && e.find('/') == std::string_view::npos &&
         e.find('\0') == std::string_view::npos;
}

// Splits key_path at each backslash and appends each element below root, so "A\B" under /r gives
// /r/A/B. An empty path, or a leading, trailing or doubled backslash, yields an empty element and
// fails, as does any "." or ".." element or one containing '/', so a returned folder always lies
// below root.
Result<fs::path> KeyFolder(const fs::path& root, std::string_view key_path) {
  fs::path folder = root;
  size_t start = 0;
  while (true) {
    size_t sep = key_path.find('\\', start);
    // With no further backslash, npos as the length takes the rest of the string.
    std::string_view element =
        key_path.substr(start, sep == std::string_view::npos ? sep : sep - start);
    if (!IsSafeElement(element)) {
      return MakeError("invalid registry key path \"" + std::string(key_path) + "\"", EINVAL);
    }
    folder /= std::string(element);
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  return folder;
}

Result<std::string> ValueFileName(std::string_view name) {
  // The empty name is the key's unnamed value; every other name must be one safe element.
  if (name.empty()) return std::string(kDefaultValueFile);
  if (!IsSafeElement(name)) {
    return MakeError("invalid registry value name \"" + std::string(name) + "\"", EINVAL);
  }
  return std::string(name);
}

bool IsDirectory(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads until read returns 0, retrying on EINTR; the descriptor is closed on the error path and
// the normal one.
Result<std::string> ReadWhole(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PosixError("open " + path.string(), errno);
  std::string text;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return PosixError("read " + path.string(), err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

Result<RegistryValue> DecodeValue(std::string_view text, const fs::path& path) {
  // Only one trailing line feed is dropped, so "sz:two\nlines\n" reads as "two\nlines"; a string
  // body keeps inner colons and line feeds.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);  // the line's own end
  size_t colon = text.find(':');
  std::string_view kind = text.substr(0, colon);
  std::string_view body =
      colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  RegistryValue v;
  // kind is everything before the first colon; text without a colon, empty text or an unknown kind
  // such as "binary" falls through to the error.
  if (colon != std::string_view::npos && (kind == "sz" || kind == "expand_sz")) {
    v.type = kind == "sz" ? RegistryType::kString : RegistryType::kExpandString;
    v.text = std::string(body);
    return v;
  }
  if (colon != std::string_view::npos && (kind == "dword" || kind == "qword")) {
    uint64_t n = 0;
    // from_chars takes unsigned digits only, so "-1" fails; requiring end at the body's end
    // rejects "12x", and an empty body is refused outright. A dword above 4294967295 is refused
    // while a qword may use all 64 bits.
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), n);
    bool dword = kind == "dword";
    if (!body.empty() && ec == std::errc() && end == body.data() + body.size() &&
        (!dword || n <= 0xFFFFFFFFull)) {
      v.type = dword ? RegistryType::kDword : RegistryType::kQword;
      v.number = n;
      return v;
    }
  }
  return MakeError("malformed registry value file " + path.string(), EINVAL);
}

Result<std::string> EncodeValue(const RegistryValue& v) {
  switch (v.type) {
    case RegistryType::kDword:
      // Same bound as DecodeValue, so anything written can be read back.
      if (v.number > 0xFFFFFFFFull) return MakeError("DWORD value out of range", EINVAL);
      return "dword:" + std::to_string(v.number) + "\n";
    case RegistryType::kQword:
      return "qword:" + std::to_string(v.number) + "\n";
    case RegistryType::kString:
      return "sz:" + v.text + "\n";
    case RegistryType::kExpandString:
      return "expand_sz:" + v.text + "\n";
    // Any other type, kNone included, is refused.
    default:
      return MakeError("registry value without a type", EINVAL);
  }
}

// Writes `data` to `path` atomically: a temporary file in the same folder, flushed, then
// renamed over the old file. The temporary file is removed on every failure.
Status ReplaceFile(const fs::path& path, std::string_view data) {
  TALLY_ASSERT_MAY_WAIT();  // a flushed write
  // The hidden temporary file sits in the target's folder so the rename stays on one file system;
  // mkostemp replaces the six X's in place and needs a writable NUL-terminated buffer, hence the
  // vector copy.
  std::string tmpl = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return PosixError("create temporary file in " + path.parent_path().string(), errno);
  // errno is read at each call, before this lambda's close can change it.
  auto fail = [&](const std::string& what, int err) {
    ::close(fd);
    ::unlink(name.data());
    return PosixError(what, err);
  };
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write " + path.string(), errno);
    }
    done += static_cast<size_t>(n);
  }
  // mkostemp creates the file with mode 0600; widening it before the rename keeps the value file
  // from ever appearing with the narrower mode.
  if (::fchmod(fd, 0644) != 0) return fail("chmod " + path.string(), errno);
  // The data reaches the disk before the name points at it.
  if (::fsync(fd) != 0) return fail("sync " + path.string(), errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(name.data());
    return PosixError("close " + path.string(), err);
  }
  // rename swaps the file in one step, so a reader sees the whole old line or the whole new one.
  if (::rename(name.data(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(name.data());
    return PosixError("rename to " + path.string(), err);
  }
  return Ok();
}

class FolderKey final : public RegistryKey {
 public:
  explicit FolderKey(fs::path folder) : folder_(std::move(folder)) {}

  Result<RegistryValue> Read(std::string_view name) override {
    Result<std::string> file = ValueFileName(name);
    if (!file) return file.error();
    fs::path path = folder_ / *file;
    Result<std::string> text = ReadWhole(path);
    // A missing value reports only the system text, keeping the code (ENOENT for an absent file)
    // and dropping the path.
    if (!text) return OsError(text.error().code);
    return DecodeValue(*text, path);
  }

  Status Write(std::string_view name, const RegistryValue& value) override {
    Result<std::string> file = ValueFileName(name);
    if (!file) return file.error();
    Result<std::string> line = EncodeValue(value);
    if (!line) return line.error();
    // The key may have been deleted since it was opened: writes never create keys.
    if (!IsDirectory(folder_)) return OsError(ENOENT);
    return ReplaceFile(folder_ / *file, *line);
  }

  Status Remove(std::string_view name) override {
    Result<std::string> file = ValueFileName(name);
    if (!file) return file.error();
    fs::path path = folder_ / *file;
    // Removing an absent value fails with ENOENT rather than succeeding.
    if (::unlink(path.c_str()) != 0) return PosixError("remove " + path.string(), errno);
    return Ok();
  }

 private:
  fs::path folder_;
};

class FolderStore final : public RegistryStore {
 public:
  explicit FolderStore(fs::path root) : root_(std::move(root)) {}

  Result<std::unique_ptr<RegistryKey>> OpenKey(std::string_view path) override {
    Result<fs::path> folder = KeyFolder(root_, path);
    if (!folder) return folder.error();
    struct stat st {};
    // The caller's log line names the key; the error is the system's text alone.
    if (::stat(folder->c_str(), &st) != 0) return OsError(errno);
    // A regular file where the key's folder belongs is reported as ENOTDIR, not opened as a key.
    if (!S_ISDIR(st.st_mode)) return OsError(ENOTDIR);
    return std::unique_ptr<RegistryKey>(std::make_unique<FolderKey>(*folder));
  }

  Status CreateKey(std::string_view path) override {
    Result<fs::path> folder = KeyFolder(root_, path);
    if (!folder) return folder.error();
    std::error_code ec;
    // Builds every missing level and succeeds when the folder already exists.
    fs::create_directories(*folder, ec);
    if (ec) return MakeError("create key " + std::string(path) + ": " + ec.message(), ec.value());
    return Ok();
  }

  // Like the Windows registry, a key with sub-keys is not deleted.
  Status DeleteKey(std::string_view path) override {
    Result<fs::path> folder = KeyFolder(root_, path);
    if (!folder) return folder.error();
    std::error_code ec;
    // Only folders count as sub-keys; value files go with the key. If the folder cannot be listed,
    // ec is set, the loop does not run and the check below reports it.
    for (const auto& entry : fs::directory_iterator(*folder, ec)) {
      if (entry.is_directory()) {
        return MakeError("delete key " + std::string(path) + ": it has sub-keys", ENOTEMPTY);
      }
    }
    if (ec) return MakeError("delete key " + std::string(path) + ": " + ec.message(), ec.value());
    fs::remove_all(*folder, ec);
    if (ec) return MakeError("delete key " + std::string(path) + ": " + ec.message(), ec.value());
    return Ok();
  }

 private:
  fs::path root_;
};

}  // namespace

// The root is neither created nor checked here.
std::unique_ptr<RegistryStore> NewRegistryStore(const std::string& root) {
  return std::make_unique<FolderStore>(root);
}

}  // namespace tally::platform
