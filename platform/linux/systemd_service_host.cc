// The service manager on Linux: systemd.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/linux/run_command.h"
#include "platform/linux/signal_pipe.h"
#include "platform/linux/systemd_unit.h"
#include "platform/service_host.h"

namespace tally::platform {
namespace {

namespace fs = std::filesystem;

Error PosixError(const std::string& context, int err) {
  return MakeError(context + ": " + std::strerror(err), err);
}

// Only trailing newlines, carriage returns and spaces go, so "active\n" compares equal to
// "active"; leading whitespace stays.
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// --- Running as a service -------------------------------------------------------------------

const char* NotifyText(ServiceState state) {
  // READY=1 goes out only with kRunning, which is what a Type=notify unit waits for before it
  // counts as started; STOPPING=1 goes out only with kStopPending; every other state only updates
  // the status text.
  switch (state) {
    case ServiceState::kStopped:
      return "STATUS=stopped";
    case ServiceState::kStartPending:
      return "STATUS=start pending";
    case ServiceState::kStopPending:
      return "STOPPING=1\nSTATUS=stop pending";
    case ServiceState::kRunning:
      return "READY=1\nSTATUS=running";
    case ServiceState::kContinuePending:
      return "STATUS=continue pending";
    case ServiceState::kPausePending:
      return "STATUS=pause pending";
    case ServiceState::kPaused:
      return "STATUS=paused";
  }
  return "STATUS=unknown";
}

// Controls arrive as signals (see service_host.h); statuses leave through sd_notify.
class NotifyChannel : public ServiceChannel {
 public:
  NotifyChannel(SignalPipe& signals, std::function<void()> reopen_log)
      : signals_(signals), reopen_log_(std::move(reopen_log)) {}

  // Blocks on the signal pipe until a signal with a control arrives or the deadline passes; each
  // request carries the status last passed to Report.
  std::optional<ControlRequest> Next(std::chrono::steady_clock::time_point deadline) override {
    for (;;) {
      std::optional<int> signo = signals_.Wait(deadline);
      if (!signo) return std::nullopt;
      ControlRequest request;
      request.current = last_;
      switch (*signo) {
        case SIGTERM:
        case SIGINT:
          request.control = ServiceControl::kStop;
          break;
        case SIGUSR1:
          request.control = ServiceControl::kPause;
          break;
        case SIGUSR2:
          request.control = ServiceControl::kContinue;
          break;
        case SIGWINCH:
          request.control = ServiceControl::kInterrogate;
          break;
        case SIGHUP:  // a log rotation: no control for the handler
          if (reopen_log_) reopen_log_();
          continue;
        // Any other signal number is dropped and the wait resumes with the same deadline.
        default:
          continue;
      }
      return request;
    }
  }

  // The status is kept so later requests carry it; sd_notify's result is not checked, and without
  // NOTIFY_SOCKET it sends nothing.
  void Report(const ServiceStatus& status) override {
    last_ = status;
    sd_notify(0, NotifyText(status.state));
  }

 private:
  SignalPipe& signals_;
  std::function<void()> reopen_log_;
  ServiceStatus last_;
};

// --- Managing the installed service ---------------------------------------------------------

class SystemdService : public InstalledService {
 public:
  SystemdService(fs::path unit_path, std::string systemctl)
      : unit_path_(std::move(unit_path)), systemctl_(std::move(systemctl)) {}

  std::string Unit() const { return unit_path_.filename().string(); }

  // Runs systemctl with `args`; a non-zero exit is an error carrying what it said.
  Result<CommandOutput> Systemctl(std::vector<std::string> args) const {
    // args is taken by value, so prepending the systemctl path here leaves the caller's list
    // untouched.
    args.insert(args.begin(), systemctl_);
    auto out = RunCommand(args);
    if (!out) return out.error();
    if (out->exit_status != 0) {
      // Standard error is preferred and standard output used only when it is empty; the exit
      // status doubles as the error code.
      std::string said = Trimmed(out->err.empty() ? out->out : out->err);
      return MakeError(fmt::format("{}: exit status {}{}{}", CommandText(args), out->exit_status,
                                   said.empty() ? "" : ": ", said),
                       out->exit_status);
    }
    return out;
  }

  // Disable runs while the unit file still exists, since systemctl reads its [Install] section to
  // undo the enable; daemon-reload then makes systemd forget the removed file.
  Status Remove() override {
    if (auto r = Systemctl({"disable", Unit()}); !r) return r.error();
    std::error_code ec;
    // fs::remove returns false without an error when the file is already gone, which counts as
    // removed.
    if (!fs::remove(unit_path_, ec) && ec) {
      return MakeError("remove " + unit_path_.string() + ": " + ec.message(), ec.value());
    }
    if (auto r = Systemctl({"daemon-reload"}); !r) return r.error();
    return Ok();
  }

  Status Launch(const std::vector<std::string>& args) override {
    // systemd passes no start arguments; the unit's own arguments stand. --no-block: the
    // caller does not wait for the service to run.
    if (auto r = Systemctl({"start", "--no-block", Unit()}); !r) return r.error();
    return Ok();
  }

  Result<ServiceState> Control(ServiceControl control) override {
    std::vector<std::string> args;
    switch (control) {
      case ServiceControl::kStop:
      case ServiceControl::kShutdown: {
        // As with the Windows manager, a service that does not run takes no control; systemd
        // itself would accept the stop silently.
        auto state = Query();
        if (!state) return state.error();
        if (*state == ServiceState::kStopped) return MakeError("the service has not been started");
        // --no-block returns once the stop job is queued, so the Query after it reports the state
        // at that moment, not the end of the stop.
        args = {"stop", "--no-block", Unit()};
        break;
      }
      case ServiceControl::kPause:
        // These controls are signals to the main process alone, which NotifyChannel maps back:
        // SIGUSR1 to kPause, SIGUSR2 to kContinue, SIGWINCH to kInterrogate.
        args = {"kill", "--kill-whom=main", "--signal=SIGUSR1", Unit()};
        break;
      case ServiceControl::kContinue:
        args = {"kill", "--kill-whom=main", "--signal=SIGUSR2", Unit()};
        break;
      case ServiceControl::kInterrogate:
        args = {"kill", "--kill-whom=main", "--signal=SIGWINCH", Unit()};
        break;
      default:
        return MakeError(
            fmt::format("control {} is not supported", static_cast<uint32_t>(control)));
    }
    if (auto r = Systemctl(args); !r) return r.error();
    return Query();
  }

  Result<ServiceState> Query() override {
    // is-active exits non-zero for every state but active; its answer is the word it prints.
    std::vector<std::string> args = {systemctl_, "is-active", Unit()};
    // RunCommand is called directly rather than Systemctl, because a stopped unit prints
    // "inactive" and exits with 3, which Systemctl would turn into an error.
    auto out = RunCommand(args);
    if (!out) return out.error();
    std::string word = Trimmed(out->out);
    if (word == "active" || word == "reloading") return ServiceState::kRunning;
    if (word == "activating") return ServiceState::kStartPending;
    if (word == "deactivating") return ServiceState::kStopPending;
    if (word == "inactive" || word == "failed") return ServiceState::kStopped;
    // Any other word, including empty output, is an error with whatever systemctl wrote to
    // standard error.
    std::string said = Trimmed(out->err);
    return MakeError(fmt::format("{}: unexpected answer \"{}\"{}{}", CommandText(args), word,
                                 said.empty() ? "" : ": ", said));
  }

 private:
  fs::path unit_path_;
  std::string systemctl_;
};

class SystemdConnection : public ServiceManagerConnection {
 public:
  explicit SystemdConnection(const ServiceHostOptions& options) : options_(options) {}

  // For name "tally" this gives unit_dir/tally.service; the name is used as given.
  fs::path UnitPath(std::string_view name) const {
    return fs::path(options_.unit_dir) / (std::string(name) + ".service");
  }

  Result<std::unique_ptr<InstalledService>> Open(std::string_view name) override {
    fs::path path = UnitPath(name);
    struct stat st {};
    // Open only checks that a regular unit file exists; systemd itself is not asked.
    if (stat(path.c_str(), &st) != 0) return PosixError(path.string(), errno);
    if (!S_ISREG(st.st_mode)) return MakeError(path.string() + ": not a unit file");
    return std::unique_ptr<InstalledService>(new SystemdService(path, options_.systemctl));
  }

  Result<std::unique_ptr<InstalledService>> Create(std::string_view name,
                                                   const ServiceConfig& config) override {
    fs::path path = UnitPath(name);
    // Checked before anything is written, so a refused path leaves nothing to undo.
    if (!fs::path(config.executable).is_absolute()) {
      return MakeError("not an absolute path: " + config.executable);
    }
    // WriteNewFile fails when the unit file already exists, so Create never replaces an installed
    // service.
    if (auto st = WriteNewFile(path, UnitFileText(config)); !st) return st.error();
    auto service = std::make_unique<SystemdService>(path, options_.systemctl);
    Status registered = Register(*service, config);
    if (!registered) {
      // An install either completes or leaves nothing behind.
      std::error_code ec;
      fs::remove(path, ec);
      // The reload's result is dropped so that the registration error is the one returned.
      [[maybe_unused]] auto reload = service->Systemctl({"daemon-reload"});
      return registered.error();
    }
    return std::unique_ptr<InstalledService>(std::move(service));
  }

 private:
  // daemon-reload comes first so that systemd has read the new file before enable looks it up.
  static Status Register(SystemdService& service, const ServiceConfig& config) {
    if (auto r = service.Systemctl({"daemon-reload"}); !r) return r.error();
    if (config.auto_start) {
      if (auto r = service.Systemctl({"enable", service.Unit()}); !r) return r.error();
    }
    return Ok();
  }

  // Writes `text` to `path`, which must not exist yet: a temporary file beside it is written
  // and synced, then linked in place (link fails rather than replace a file).
  static Status WriteNewFile(const fs::path& path, const std::string& text) {
    fs::path tmp = path;
    // For /etc/systemd/system/tally.service the temporary name is .tally.service.new in the same
    // folder, so link stays within one file system; O_TRUNC overwrites a leftover from an earlier
    // attempt.
    tmp.replace_filename("." + path.filename().string() + ".new");
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return PosixError(tmp.string(), errno);
    Status st = Ok();
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = write(fd, text.data() + done, text.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        st = PosixError("write " + tmp.string(), errno);
        break;
      }
      done += static_cast<size_t>(n);
    }
    // Syncing before the link means the unit's name never points at data that has not reached the
    // disk.
    if (st && fsync(fd) != 0) st = PosixError("fsync " + tmp.string(), errno);
    close(fd);
    // link fails with EEXIST when the unit file is already there, keeping the existing file as it
    // was.
    if (st && link(tmp.c_str(), path.c_str()) != 0) st = PosixError(path.string(), errno);
    // The temporary name goes in every case once the file was opened; after a successful link the
    // data stays reachable through the unit's name.
    unlink(tmp.c_str());
    return st;
  }

  ServiceHostOptions options_;
};

class SystemdServiceHost : public ServiceHost {
 public:
  explicit SystemdServiceHost(ServiceHostOptions options) : options_(std::move(options)) {}

  // systemd gives every service INVOCATION_ID, and NOTIFY_SOCKET to notify services. Children
  // of a service inherit both, so where systemd names the process it started
  // (SYSTEMD_EXEC_PID), only that process counts as the service.
  Result<bool> IsService() override {
    const char* invocation = std::getenv("INVOCATION_ID");
    const char* notify = std::getenv("NOTIFY_SOCKET");
    // Either variable being non-empty is enough.
    bool under_systemd =
        (invocation != nullptr && *invocation != '\0') || (notify != nullptr && *notify != '\0');
    if (!under_systemd) return false;
    const char* exec_pid = std::getenv("SYSTEMD_EXEC_PID");
    if (exec_pid == nullptr || *exec_pid == '\0') return true;
    std::string_view text(exec_pid);
    long pid = 0;
    // The whole text must be digits: "12x" or " 12" is an error, not a pid.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (ec != std::errc() || end != text.data() + text.size()) {
      return MakeError(fmt::format("SYSTEMD_EXEC_PID is not a process id: \"{}\"", text));
    }
    // A child that inherited the variables runs under another pid and gets false.
    return pid == static_cast<long>(getpid());
  }

  // The unit's ExecStartPre=+ line.
  bool RunsPreStartCommand() const override { return true; }

  Status Dispatch(std::string_view name, ServiceHandler& handler) override {
    // The pipe must exist before the channel and outlive it; signals delivered to any thread are
    // queued here for Next.
    auto signals = SignalPipe::Catch({SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGWINCH, SIGHUP});
    if (!signals) return signals.error();
    NotifyChannel channel(*signals.value(), options_.reopen_log);
    // The handler runs in this task; systemd passes a service no start arguments.
    handler.Execute({}, channel);
    // After the handler returns, stopped is reported whatever it reported last, so systemd's
    // status text ends at "stopped".
    channel.Report({ServiceState::kStopped, 0});
    return Ok();
  }

  // Connect only checks that unit_dir is a directory; nothing is written until Create.
  Result<std::unique_ptr<ServiceManagerConnection>> Connect() override {
    struct stat st {};
    if (stat(options_.unit_dir.c_str(), &st) != 0) return PosixError(options_.unit_dir, errno);
    if (!S_ISDIR(st.st_mode)) return MakeError(options_.unit_dir + ": not a directory");
    return std::unique_ptr<ServiceManagerConnection>(new SystemdConnection(options_));
  }

 private:
  ServiceHostOptions options_;
};

}  // namespace

// The options are copied into the host, so the caller's structure need not outlive it.
std::unique_ptr<ServiceHost> NewServiceHost(const ServiceHostOptions& options) {
  return std::make_unique<SystemdServiceHost>(options);
}

}  // namespace tally::platform
