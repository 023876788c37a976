/*
 * Finds the service's own files and folders: where the executable lives, the temp and working
 * folders, and the existence, size and creation time of paths. SetCommandLine records argv[0]
 * under a mutex. ExePath later reads that record, falls back to the platform's command name,
 * resolves the name against PATH as a shell does, makes it absolute and checks it. Failures either
 * come back as an error Result or are logged and become an empty or zero value.
 */
#include "service/paths/paths.h"

#include <filesystem>
#include <system_error>

#include "common/log.h"
#include "common/mutex.h"
#include "platform/system_paths.h"

namespace tally::paths {
namespace fs = std::filesystem;
namespace {

// The command line's first word as main recorded it; empty until SetCommandLine.
struct CommandLine {
  Mutex mu;
  std::string first_word GUARDED_BY(mu);
};

CommandLine& RecordedCommandLine() {
  // Allocated once and never freed, so the record stays usable during static destruction.
  static CommandLine* line = new CommandLine();
  return *line;
}

bool IsExecutableFile(const fs::path& p) {
  std::error_code ec;
  fs::file_status st = fs::status(p, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  using fs::perms;
  // Any one of the three execute bits counts. status follows symlinks, so a link to an executable
  // file qualifies.
  return (st.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) !=
         perms::none;
}

// Resolves a command name the way a shell does: a name with a directory part is taken as it
// is; a bare name is searched in the folders of PATH (an empty entry means ".").
Result<std::string> LookPath(const std::string& name) {
  // A name containing a slash is returned without any check; ExePath checks it later through
  // ExistingFile.
  if (name.find('/') != std::string::npos) return name;
  const char* path_env = std::getenv("PATH");
  std::string_view dirs = path_env != nullptr ? path_env : "";
  size_t start = 0;
  // Using <= visits the empty piece after a trailing colon, so PATH "/bin:" tries /bin and then
  // ".".
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    std::string_view dir =
        dirs.substr(start, colon == std::string_view::npos ? colon : colon - start);
    fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / name;
    if (IsExecutableFile(candidate)) return candidate.string();
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return MakeError("exec: \"" + name + "\": executable file not found in $PATH");
}

// The path if it names an existing non-directory; otherwise why not.
Result<std::string> ExistingFile(const std::string& path) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (ec) return MakeError("stat " + path + ": " + ec.message(), ec.value());
  if (fs::is_directory(st)) return MakeError(path + " is directory");
  return path;
}

}  // namespace

std::string GetTmpDir() {
  Result<fs::path> dir = platform::TempDir();
  return dir ? dir->string() : std::string();
}

std::string ExecutableDir() {
  Result<fs::path> exe = platform::ExecutablePath();
  if (!exe) {
    TLOG("{}", exe.error().message);
    return {};
  }
  std::error_code ec;
  // Symlinks in the folder are resolved; if that fails, the unresolved parent is returned instead.
  fs::path dir = fs::canonical(exe->parent_path(), ec);
  if (ec) {
    TLOG("{}", ec.message());
    return exe->parent_path().string();
  }
  return dir.string();
}

std::string WorkingDir() {
  std::error_code ec;
  fs::path dir = fs::current_path(ec);
  if (ec) {
    TLOG("{}", ec.message());
    return {};
  }
  return dir.string();
}

std::string GetCurrentAbPath() {
  std::string exe_dir = ExecutableDir();
  std::string tmp_dir = GetTmpDir();
  // If the temp folder's text appears anywhere in the executable folder, as /tmp does in
  // /tmp/build7, the working folder is used. An empty temp folder keeps the executable folder.
  if (tmp_dir.empty() || exe_dir.find(tmp_dir) == std::string::npos) return exe_dir;
  return WorkingDir();
}

void SetCommandLine(int argc, char** argv) {
  CommandLine& line = RecordedCommandLine();
  MutexLock lock(&line.mu);
  line.first_word = argc > 0 && argv[0] != nullptr ? argv[0] : "";
}

Result<std::string> ExePath() {
  std::string first;
  {
    CommandLine& line = RecordedCommandLine();
    MutexLock lock(&line.mu);
    // Copied under the lock so the lookup below runs without holding it.
    first = line.first_word;
  }
  if (first.empty()) {
    Result<std::string> name = platform::CommandName();
    if (!name) return name.error();
    first = *name;
  }
  Result<std::string> found = LookPath(first);
  if (!found) return found.error();
  std::error_code ec;
  fs::path absolute = fs::absolute(*found, ec);
  if (ec) return MakeError("abs " + *found + ": " + ec.message(), ec.value());
  std::string path = absolute.string();
  Result<std::string> file = ExistingFile(path);
  if (file) return file;
  // A dot counts as an extension only after the last separator, so /opt/a.b/tally has none and
  // /opt/a.b/tally.exe is also tried.
  size_t last_sep = path.find_last_of("/\\");
  size_t last_dot = path.rfind('.');
  bool has_extension =
      last_dot != std::string::npos && (last_sep == std::string::npos || last_dot > last_sep);
  if (!has_extension) {
    if (Result<std::string> exe = ExistingFile(path + ".exe")) return exe;
  }
  // When the .exe form also fails, the error reported is the one for the path without .exe.
  return file.error();
}

std::pair<bool, int64_t> FileExists(const std::string& path) {
  if (path.empty()) return {false, 0};
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  // Missing paths and directories both count as absent; other kinds of file exist with size 0.
  if (ec || !fs::exists(st) || fs::is_directory(st)) return {false, 0};
  int64_t size = 0;
  if (fs::is_regular_file(st)) {
    uintmax_t n = fs::file_size(path, ec);
    // A size that cannot be read stays 0, while the file still counts as present.
    if (!ec) size = static_cast<int64_t>(n);
  }
  return {true, size};
}

bool DirExists(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  return fs::is_directory(fs::status(path, ec)) && !ec;
}

Timestamp GetFileCreateTime(const std::string& path) {
  Result<Timestamp> t = platform::FileCreateTime(path);
  if (!t) {
    TLOG("{}", t.error().message);
    // Failure is logged and yields a default Timestamp.
    return Timestamp();
  }
  return *t;
}

}  // namespace tally::paths
