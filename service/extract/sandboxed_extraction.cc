#include "service/extract/sandboxed_extraction.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cctype>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json/decode.h"
#include "common/json/writer.h"
#include "common/log.h"
#include "platform/opened_file.h"
#include "platform/path_rules.h"

namespace tally::extract {
namespace {

// The descriptors the sandboxed process is given.
constexpr int kRequestFd = 0;
constexpr int kArchiveFd = 3;
constexpr int kFolderFd = 4;
constexpr int kReportFd = 5;

constexpr size_t kMaxRequestBytes = 64 * 1024;
// One frame holds one log line, one file or the outcome: names of a few kilobytes at most.
constexpr size_t kMaxFrameBytes = 64 * 1024;
constexpr int64_t kOpenFiles = 32;

// ---- The report's frames ----------------------------------------------------------------------

void Send(const json::Writer& frame) {
  static_cast<void>(platform::WriteReportFrame(kReportFd, frame.text()));
}

// Log lines of the sandboxed process go to the service as frames.
void ForwardLine(std::string_view file, int line, std::string_view message) {
  json::Writer w(json::Escape::kPlain);
  w.BeginObject().Key("t").String("log").Key("f").String(file).Key("l").Int(line);
  w.Key("m").String(message).EndObject();
  Send(w);
}

std::string RequestText(const SandboxOptions& options, const ExtractLimits& limits,
                        const std::string& path, const std::string& folder, bool check) {
  json::Writer w(json::Escape::kPlain);
  w.BeginObject();
  w.Key("check").Bool(check);
  w.Key("path").String(path).Key("folder").String(folder);
  w.Key("uid").Uint(options.account.uid).Key("gid").Uint(options.account.gid);
  w.Key("user").String(options.account.name);
  w.Key("memory").Int(options.memory_bytes).Key("cpu").Int(options.deadline.count());
  w.Key("max_total").Int(limits.max_total_bytes).Key("max_entry").Int(limits.max_entry_bytes);
  w.Key("max_entries").Int(limits.max_entries).Key("max_ratio").Int(limits.max_ratio);
  w.Key("ratio_from").Int(limits.ratio_from_bytes);
  w.Key("faults").Bool(options.fault_switch);
  w.EndObject();
  return w.text();
}

// What the sandboxed process reported, as far as it could be read.
struct Report {
  std::vector<model::UnpackedFile> files;
  std::vector<std::string> missing;  // facilities the kernel lacked
  bool done = false;
  bool ok = false;
  std::string error;
  std::string digest;
  std::string broken;  // why the report could not be read to its end
};

// A source file's base name as a log line may carry it: the sandboxed process writes only
// its own names, anything else is replaced.
std::string LineFile(const std::string& file) {
  if (file.empty() || file.size() > 64) return "extract";
  for (char c : file) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-')) {
      return "extract";
    }
  }
  return file;
}

bool IsDigest(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Reads the frames until the process closes its end, the deadline passes or a frame is not
// what the protocol allows; log lines are written as they come.
void ReadReport(platform::SandboxedProcess& process, platform::SandboxedProcess::Deadline deadline,
                const ExtractLimits& limits, Report& report) {
  // Every entry may give a few lines and one file; beyond that the process is not unpacking,
  // and rpa.log is not to be flooded.
  const int64_t entries = std::max<int64_t>(limits.max_entries, 1);
  const int64_t max_frames = 16 * entries + 1000;
  const int64_t max_bytes = 4096 * entries + (int64_t{1} << 20);
  int64_t bytes = 0;
  for (int64_t frames = 0;; ++frames) {
    if (frames > max_frames || bytes > max_bytes) {
      report.broken = fmt::format("a report of more than {} frames or {} bytes", max_frames,
                                  max_bytes);
      return;
    }
    Result<std::optional<std::string>> frame = process.NextFrame(deadline, kMaxFrameBytes);
    if (!frame) {
      report.broken = frame.error().message;
      return;
    }
    if (!*frame) return;
    bytes += static_cast<int64_t>((*frame)->size());
    Result<nlohmann::json> parsed = json::Parse(**frame);
    std::string type;
    if (!parsed || !parsed->is_object() ||
        !json::ObjectReader(*parsed, "frame").Field("t", type).status()) {
      report.broken = "a report frame that is not a JSON object";
      return;
    }
    const nlohmann::json& j = *parsed;
    Status read = Ok();
    if (type == "log") {
      std::string file, message;
      int64_t line = 0;
      read = json::ObjectReader(j, "log").Field("f", file).Field("l", line).Field("m", message)
                 .status();
      if (read) Log::Get().Write(LineFile(file), static_cast<int>(line), message);
    } else if (type == "sandbox") {
      read = json::ObjectReader(j, "sandbox").Field("missing", report.missing).status();
    } else if (type == "file") {
      if (report.files.size() >= static_cast<size_t>(std::max<int64_t>(limits.max_entries, 0))) {
        report.broken = "more files than the archive may have entries";
        return;
      }
      model::UnpackedFile f;
      read = json::ObjectReader(j, "file")
                 .Field("path", f.PathName)
                 .Field("size", f.Size)
                 .Field("created", f.CreateTime.unix_nanos)
                 .Field("modified", f.ModifiedAt.unix_nanos)
                 .status();
      report.files.push_back(std::move(f));
    } else if (type == "done") {
      read = json::ObjectReader(j, "done")
                 .Field("ok", report.ok)
                 .Field("error", report.error)
                 .Field("digest", report.digest)
                 .status();
      report.done = static_cast<bool>(read);
    } else {
      report.broken = "a report frame of unknown type";
      return;
    }
    if (!read) {
      report.broken = "a report frame that cannot be read: " + read.error().message;
      return;
    }
  }
}

// Checks each reported file (see the header) and completes its record; the first refusal is
// the error.
Status CheckFiles(const platform::SandboxFolder& handed, const std::string& path,
                  const std::string& folder, std::vector<model::UnpackedFile>& files) {
  const std::string prefix = folder + "/";
  for (model::UnpackedFile& f : files) {
    std::string why;
    if (f.PathName.size() <= prefix.size() || f.PathName.compare(0, prefix.size(), prefix) != 0 ||
        platform::CleanPath(f.PathName) != f.PathName) {
      why = "not a plain path inside the archive's folder";
    } else if (Result<int64_t> checked = handed.CheckFile(f.PathName.substr(prefix.size()));
               !checked) {
      why = checked.error().message;
    }
    if (!why.empty()) {
      TLOG("unzip file failed, the unpacked file {:?} of {:?} is refused: {}", f.PathName, path,
           why);
      return MakeError("a refused file: " + why);
    }
    f.FileId = 0;
    f.Ext = LowerExt(f.PathName);
    model::SetState(f, model::RowState::kFileExtracted);
  }
  return Ok();
}

}  // namespace

Result<SandboxOptions> SandboxOptionsFrom(const Settings& settings) {
  if (!platform::ExtractSandboxSupported()) {
    return MakeError("archives are unpacked in the service's own process here");
  }
  SandboxOptions options;
  options.deadline = std::chrono::seconds(settings.extract_timeout_seconds);
  options.memory_bytes = settings.extract_max_memory_bytes;
  options.fault_switch = settings.extract_fault_switch != 0;
  const std::string wanted =
      settings.extract_user.empty() ? std::string(kDefaultExtractUser) : settings.extract_user;
  Result<platform::SandboxAccount> account = platform::FindSandboxAccount(wanted);
  if (!account) {
    // The named account is missing (or root): the one every system has.
    if (!settings.extract_user.empty()) {
      TLOG("extract_user {:?} cannot be used: {}; archives are unpacked as {:?}", wanted,
           account.error().message, kFallbackExtractUser);
    }
    account = platform::FindSandboxAccount(std::string(kFallbackExtractUser));
    if (!account) {
      // Never root: the customary id of nobody, without a name in the user database.
      TLOG("no user to unpack archives as ({}): uid and gid 65534 are used",
           account.error().message);
      account = platform::SandboxAccount{65534, 65534, "65534"};
    }
  }
  options.account = std::move(*account);
  return options;
}

void CheckSandbox(const SandboxOptions& options, const std::string& root) {
#ifdef _WIN32
  // Never reached: SandboxOptionsFrom gives no options where the platform has no sandbox.
  TLOG("archives are unpacked in the service's own process here ({}, {})", options.program, root);
#else
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  std::string outcome;
  Report report;
  if (null_fd >= 0 && root_fd >= 0) {
    Result<std::unique_ptr<platform::SandboxedProcess>> process = platform::SandboxedProcess::Start(
        {options.program, {std::string(kExtractWord)}, null_fd, root_fd,
         RequestText(options, ExtractLimits{}, "", root, /*check=*/true)});
    if (process) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      ReadReport(**process, deadline, ExtractLimits{1, 1, 1, 1, 1}, report);
      platform::SandboxEnding ending = (*process)->Wait(deadline, false);
      if (!ending.clean || !report.done || !report.ok) outcome = "its process " + ending.why;
    } else {
      outcome = process.error().message;
    }
  } else {
    outcome = fmt::format("open {}: {}", root, std::strerror(errno));
  }
  if (null_fd >= 0) ::close(null_fd);
  if (root_fd >= 0) ::close(root_fd);
  if (!outcome.empty()) {
    TLOG("the sandbox that unpacks archives does not work: {}; each archive will fail to unpack",
         outcome);
    return;
  }
  TLOG("archives are unpacked in a sandbox as user {} ({}:{})", options.account.name,
       options.account.uid, options.account.gid);
  if (!report.missing.empty()) {
    std::string all;
    for (const std::string& m : report.missing) all += (all.empty() ? "" : "; ") + m;
    TLOG("the sandbox that unpacks archives goes without what this system lacks ({}); the rest "
         "of it is kept",
         all);
  }
#endif
}

Result<std::vector<model::UnpackedFile>> ExtractInSandbox(const SandboxOptions& options,
                                                          const ExtractLimits& limits,
                                                          const std::string& path,
                                                          ArchiveSource& source,
                                                          const std::string& folder) {
  Result<platform::SandboxFolder> handed = platform::SandboxFolder::Open(folder, options.account);
  if (!handed) {
    TLOG("unzip file failed while create template folder! error: {}", handed.error().message);
    return handed.error();
  }
  const auto deadline = std::chrono::steady_clock::now() + options.deadline;
  Result<std::unique_ptr<platform::SandboxedProcess>> process = platform::SandboxedProcess::Start(
      {options.program, {std::string(kExtractWord)}, source.file().handle(), handed->handle(),
       RequestText(options, limits, path, folder, /*check=*/false)});
  if (!process) {
    TLOG("unzip file failed, the process that unpacks {:?} cannot start: {}", path,
         process.error().message);
    return process.error();
  }
  Report report;
  ReadReport(**process, deadline, limits, report);
  const bool cut_short = !report.broken.empty();
  platform::SandboxEnding ending = (*process)->Wait(deadline, cut_short);
  if (ending.timed_out || (cut_short && report.broken == "the deadline passed")) {
    TLOG("unzip file failed, the process that unpacks {:?} ran past its deadline of {} s and was "
         "killed",
         path, options.deadline.count());
    return MakeError("past the deadline");
  }
  if (!ending.clean && !cut_short) {
    TLOG("unzip file failed, the process that unpacks {:?} {}", path, ending.why);
    return MakeError("the process that unpacks " + ending.why);
  }
  if (cut_short || !report.done) {
    const std::string why = cut_short ? report.broken : "a report without its outcome";
    TLOG("unzip file failed, the process that unpacks {:?} was stopped: {}", path, why);
    return MakeError(why);
  }
  if (IsDigest(report.digest)) source.DigestedElsewhere(report.digest);
  if (!report.ok) return MakeError(report.error.empty() ? "unpacking failed" : report.error);
  if (Status checked = CheckFiles(*handed, path, folder, report.files); !checked) {
    return checked.error();
  }
  return std::move(report.files);
}

#ifdef _WIN32
// Windows has no sandbox for unpacking (platform::ExtractSandboxSupported() is false): the
// service unpacks archives in its own process, and this word of the command line does nothing.
int RunSandboxedExtraction() {
  TLOG("archives are unpacked in the service's own process here");
  return 2;
}

}  // namespace tally::extract
#else
// ---- The sandboxed process ---------------------------------------------------------------------

namespace {

struct Request {
  bool check = false;
  std::string path;
  std::string folder;
  platform::SandboxRules rules;
  ExtractLimits limits;
  bool faults = false;
};

Result<Request> ReadRequest() {
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(kRequestFd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return MakeError(std::string("read the request: ") + std::strerror(errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxRequestBytes) return MakeError("the request is too long");
  }
  Result<nlohmann::json> j = json::Parse(text);
  if (!j) return j.error();
  Request r;
  int64_t cpu = 0;
  Status read = json::ObjectReader(*j, "request")
                    .Field("check", r.check)
                    .Field("path", r.path)
                    .Field("folder", r.folder)
                    .Field("uid", r.rules.account.uid)
                    .Field("gid", r.rules.account.gid)
                    .Field("user", r.rules.account.name)
                    .Field("memory", r.rules.address_space_bytes)
                    .Field("cpu", cpu)
                    .Field("max_total", r.limits.max_total_bytes)
                    .Field("max_entry", r.limits.max_entry_bytes)
                    .Field("max_entries", r.limits.max_entries)
                    .Field("max_ratio", r.limits.max_ratio)
                    .Field("ratio_from", r.limits.ratio_from_bytes)
                    .Field("faults", r.faults)
                    .status();
  if (!read) return read.error();
  r.rules.writable_folder = kFolderFd;
  r.rules.file_bytes = std::max<int64_t>(r.limits.max_entry_bytes, 1);
  r.rules.cpu_seconds = std::max<int64_t>(cpu, 1);
  r.rules.open_files = kOpenFiles;
  return r;
}

// ---- The fault switch: a process that misbehaves on purpose, for the tests ----

std::string Fault(const Request& r) {
  if (!r.faults) return "";
  const std::string name = platform::BaseName(r.path);
  for (const char* fault : {"fault-segv", "fault-hang", "fault-probe", "fault-plant-symlink",
                            "fault-plant-hardlink", "fault-plant-outside"}) {
    if (name.rfind(fault, 0) == 0) return fault;
  }
  return "";
}

// Plays a process taken over by its archive that got past the filters: it plants a link to a
// file of the system and a second name for one of its files (done before the filters, which
// would refuse it).
void Plant(const std::string& fault) {
  if (fault == "fault-plant-symlink") {
    static_cast<void>(::symlinkat("/etc/shadow", kFolderFd, "shadow.xml"));
  } else if (fault == "fault-plant-hardlink") {
    const int fd = ::openat(kFolderFd, "real.xml", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      static_cast<void>(::write(fd, "<xml/>", 6));
      ::close(fd);
    }
    static_cast<void>(::linkat(kFolderFd, "real.xml", kFolderFd, "linked.xml", 0));
  }
}

void SendFile(const std::string& path, int64_t size) {
  json::Writer w(json::Escape::kPlain);
  w.BeginObject().Key("t").String("file").Key("path").String(path).Key("size").Int(size);
  w.Key("created").Int(0).Key("modified").Int(0).EndObject();
  Send(w);
}

std::string ErrnoOf(int rc) { return rc >= 0 ? "ok" : strerrorname_np(errno); }

// What the process may do, as a log line; then a socket, which the filter answers by killing.
[[noreturn]] void Probe(const Request& r) {
  std::string status;
  {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
      for (const char* key : {"Uid:", "Gid:", "Groups:", "CapEff:", "CapPrm:", "CapBnd:",
                              "NoNewPrivs:", "Seccomp:"}) {
        if (line.rfind(key, 0) != 0) continue;
        for (char& c : line) c = c == '\t' ? ' ' : c;
        status += " " + line;
      }
    }
  }
  auto try_open = [](int at, const std::string& name, int flags) {
    const int fd = ::openat(at, name.c_str(), flags | O_CLOEXEC, 0644);
    const std::string result = ErrnoOf(fd);
    if (fd >= 0) ::close(fd);
    return result;
  };
  const std::string tmp_name = "/tmp/tally-probe-" + platform::BaseName(r.folder);
  TLOG("sandbox probe:{} shadow={} own={} sibling={} tmp={}", status,
       try_open(AT_FDCWD, "/etc/shadow", O_RDONLY), try_open(kFolderFd, "probe.txt",
                                                             O_WRONLY | O_CREAT),
       try_open(kFolderFd, "../probe-sibling", O_WRONLY | O_CREAT),
       try_open(AT_FDCWD, tmp_name, O_WRONLY | O_CREAT));
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  TLOG("sandbox probe: socket={}", ErrnoOf(s));
  ::_exit(3);
}

}  // namespace

int RunSandboxedExtraction() {
  Log::Get().ForwardTo(&ForwardLine);
  Result<Request> request = ReadRequest();
  if (!request) {
    TLOG("the process that unpacks an archive got no usable request: {}", request.error().message);
    return 2;
  }
  const std::string fault = Fault(*request);
  Result<std::vector<std::string>> missing = platform::EnterExtractSandbox(
      request->rules, [&] { Plant(fault); });
  if (!missing) {
    TLOG("unzip file failed, the process that unpacks {:?} cannot confine itself: {}",
         request->path, missing.error().message);
    return 2;
  }
  {
    json::Writer w(json::Escape::kPlain);
    w.BeginObject().Key("t").String("sandbox").Key("missing").BeginArray();
    for (const std::string& m : *missing) w.String(m);
    w.EndArray().EndObject();
    Send(w);
  }
  if (fault == "fault-segv") {
    static volatile intptr_t zero = 0;
    *reinterpret_cast<volatile int*>(zero) = 1;
  } else if (fault == "fault-hang") {
    for (;;) ::sleep(60);
  } else if (fault == "fault-probe") {
    Probe(*request);
  } else if (fault.rfind("fault-plant-", 0) == 0) {
    const std::string& f = request->folder;
    SendFile(fault == "fault-plant-symlink"    ? f + "/shadow.xml"
             : fault == "fault-plant-hardlink" ? f + "/linked.xml"
                                               : f + "/../../../etc/shadow",
             6);
    json::Writer w(json::Escape::kPlain);
    w.BeginObject().Key("t").String("done").Key("ok").Bool(true).Key("error").String("");
    w.Key("digest").String("").EndObject();
    Send(w);
    return 0;
  }

  json::Writer done(json::Escape::kPlain);
  done.BeginObject().Key("t").String("done");
  if (request->check) {
    done.Key("ok").Bool(true).Key("error").String("").Key("digest").String("").EndObject();
    Send(done);
    return 0;
  }
  Result<platform::OpenedFile> file = platform::OpenedFile::Adopt(kArchiveFd);
  if (!file) {
    TLOG("unzip file failed, the archive {:?} was not handed over: {}", request->path,
         file.error().message);
    return 2;
  }
  ArchiveSource source(*file);
  Result<std::vector<model::UnpackedFile>> files = ExtractArchive(
      request->limits, request->path, source, ExtractOutput{request->folder, kFolderFd});
  if (files) {
    for (const model::UnpackedFile& f : *files) {
      json::Writer w(json::Escape::kPlain);
      w.BeginObject().Key("t").String("file").Key("path").String(f.PathName);
      w.Key("size").Int(f.Size).Key("created").Int(f.CreateTime.unix_nanos);
      w.Key("modified").Int(f.ModifiedAt.unix_nanos).EndObject();
      Send(w);
    }
  }
  done.Key("ok").Bool(static_cast<bool>(files)).Key("error").String(files ? "" : files.error().message);
  done.Key("digest").String(source.Digest()).EndObject();
  Send(done);
  return 0;
}

}  // namespace tally::extract
#endif
