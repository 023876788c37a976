// The service control manager: running as a service (dispatcher, control handler, status
// reports) and installing, removing, starting and controlling a service.
#include "platform/service_host.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "win_text.h"
// After windows.h, which they build on.
#include <tlhelp32.h>

namespace tally::platform {
namespace {

using win::Utf8;
using win::Wide;
using win::WinError;

// Closes a service manager or service handle.
struct ScHandle {
  SC_HANDLE h = nullptr;
  explicit ScHandle(SC_HANDLE handle) : h(handle) {}
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  // Copies are deleted, so each handle is closed exactly once, by its sole owner.
  ~ScHandle() {
    if (h != nullptr) ::CloseServiceHandle(h);
  }
};

// An argument as the C runtime splits the command line: quoted when it is empty or holds a
// blank or a quote, backslashes doubled before a quote.
std::wstring QuoteArg(const std::wstring& arg) {
  // Text with no blank, tab or quote passes unchanged; an empty argument needs quotes or it would
  // vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
    } else if (c == L'"') {
      // n backslashes before a quote become 2n + 1, so the backslashes stay literal and the quote
      // is escaped; `say "hi"` becomes `"say \"hi\""`.
      out.append(slashes * 2 + 1, L'\\');
      slashes = 0;
    } else {
      // Backslashes not followed by a quote are copied as they are.
      out.append(slashes, L'\\');
      slashes = 0;
    }
    if (c != L'\\') out.push_back(c);
  }
  // Trailing backslashes are doubled because the closing quote follows them; `C:\My Dir\` becomes
  // `"C:\My Dir\\"`.
  out.append(slashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

// The cast relies on ServiceState using the same numbers as the system's service states.
ServiceState StateOf(DWORD state) { return static_cast<ServiceState>(state); }

class WindowsInstalledService : public InstalledService {
 public:
  WindowsInstalledService(SC_HANDLE h, std::string name) : service_(h), name_(std::move(name)) {}

  Status Remove() override {
    if (!::DeleteService(service_.h)) return WinError("DeleteService " + name_);
    return Ok();
  }

  // `wide` is filled completely before `argv` takes pointers into it, so those pointers stay valid
  // through StartServiceW; no arguments means a null vector.
  Status Launch(const std::vector<std::string>& args) override {
    std::vector<std::wstring> wide;
    for (const std::string& a : args) wide.push_back(Wide(a));
    std::vector<const wchar_t*> argv;
    for (const std::wstring& a : wide) argv.push_back(a.c_str());
    if (!::StartServiceW(service_.h, static_cast<DWORD>(argv.size()),
                         argv.empty() ? nullptr : argv.data())) {
      return WinError("StartService " + name_);
    }
    return Ok();
  }

  Result<ServiceState> Control(ServiceControl control) override {
    SERVICE_STATUS status{};
    // The returned state is the one the service manager reports right after the control was sent.
    if (!::ControlService(service_.h, static_cast<DWORD>(control), &status)) {
      return WinError("ControlService " + name_);
    }
    return StateOf(status.dwCurrentState);
  }

  Result<ServiceState> Query() override {
    SERVICE_STATUS status{};
    if (!::QueryServiceStatus(service_.h, &status)) return WinError("QueryServiceStatus " + name_);
    return StateOf(status.dwCurrentState);
  }

 private:
  ScHandle service_;
  std::string name_;
};

class WindowsManagerConnection : public ServiceManagerConnection {
 public:
  explicit WindowsManagerConnection(SC_HANDLE h) : manager_(h) {}

  Result<std::unique_ptr<InstalledService>> Open(std::string_view name) override {
    // Full access lets the one handle serve Remove, Launch, Control and Query.
    SC_HANDLE h = ::OpenServiceW(manager_.h, Wide(name).c_str(), SERVICE_ALL_ACCESS);
    if (h == nullptr) return WinError("OpenService " + std::string(name));
    return std::unique_ptr<InstalledService>(new WindowsInstalledService(h, std::string(name)));
  }

  Result<std::unique_ptr<InstalledService>> Create(std::string_view name,
                                                   const ServiceConfig& config) override {
    // The executable is quoted like the arguments, so a path with blanks is not split.
    std::wstring command = QuoteArg(Wide(config.executable));
    for (const std::string& a : config.arguments) command += L" " + QuoteArg(Wide(a));
    // Own process, no load-order group, no dependencies, the local system account.
    SC_HANDLE h = ::CreateServiceW(
        manager_.h, Wide(name).c_str(), Wide(config.display_name).c_str(), SERVICE_ALL_ACCESS,
        SERVICE_WIN32_OWN_PROCESS, config.auto_start ? SERVICE_AUTO_START : SERVICE_DEMAND_START,
        SERVICE_ERROR_IGNORE, command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (h == nullptr) return WinError("CreateService " + std::string(name));
    // Wrapping the handle first means it is closed on every later return.
    auto service = std::unique_ptr<InstalledService>(
        new WindowsInstalledService(h, std::string(name)));
    if (!config.description.empty()) {
      std::wstring text = Wide(config.description);
      SERVICE_DESCRIPTIONW desc{text.data()};
      if (!::ChangeServiceConfig2W(h, SERVICE_CONFIG_DESCRIPTION, &desc)) {
        Error e = WinError("set description of " + std::string(name));
        // A failed description deletes the new service, so Create leaves nothing installed; the
        // deletion's own status is dropped and the description error is returned.
        [[maybe_unused]] Status undone = service->Remove();
        return e;
      }
    }
    return service;
  }

 private:
  ScHandle manager_;
};

// What the dispatcher's callbacks share with the handler. One service per process, so the
// callbacks (plain functions the system calls) reach it through one global.
class WindowsServiceChannel : public ServiceChannel {
 public:
  // Requests come out in arrival order; std::nullopt means the deadline passed with none waiting.
  std::optional<ControlRequest> Next(std::chrono::steady_clock::time_point deadline) override {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] { return !pending_.empty(); })) return std::nullopt;
    ControlRequest r = pending_.front();
    pending_.pop_front();
    return r;
  }

  // The status is stored so later requests carry it. Pending states get a rising checkpoint and a
  // 10-second wait hint as signs of progress. The counter never resets, so two start-pending
  // reports send 1 and 2, and a later stop-pending sends 3.
  void Report(const ServiceStatus& status) override {
    std::lock_guard<std::mutex> lock(mu_);
    current_ = status;
    SERVICE_STATUS s{};
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = static_cast<DWORD>(status.state);
    s.dwControlsAccepted = status.accepts;
    const bool pending = status.state == ServiceState::kStartPending ||
                         status.state == ServiceState::kStopPending ||
                         status.state == ServiceState::kPausePending ||
                         status.state == ServiceState::kContinuePending;
    s.dwCheckPoint = pending ? ++checkpoint_ : 0;
    s.dwWaitHint = pending ? 10000 : 0;
    [[maybe_unused]] BOOL ok = ::SetServiceStatus(status_handle_, &s);
  }

  void ReportStopped(const ServiceExit& exit) {
    std::lock_guard<std::mutex> lock(mu_);
    SERVICE_STATUS s{};
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = SERVICE_STOPPED;
    // A service-specific code travels in its own field behind ERROR_SERVICE_SPECIFIC_ERROR;
    // otherwise the code is the Win32 exit code itself.
    s.dwWin32ExitCode = exit.service_specific ? ERROR_SERVICE_SPECIFIC_ERROR : exit.code;
    s.dwServiceSpecificExitCode = exit.service_specific ? exit.code : 0;
    [[maybe_unused]] BOOL ok = ::SetServiceStatus(status_handle_, &s);
  }

  // Runs on the dispatcher's thread through OnControl, and attaches the status last reported, so
  // the handler sees the state in which the request arrived.
  void Push(DWORD control) {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.push_back(ControlRequest{static_cast<ServiceControl>(control), current_});
    cv_.notify_all();
  }

  // ServiceMain sets it before Execute runs, and Report and ReportStopped send through it.
  SERVICE_STATUS_HANDLE status_handle_ = nullptr;

 private:
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<ControlRequest> pending_;
  ServiceStatus current_;
  DWORD checkpoint_ = 0;
};

struct Dispatched {
  std::wstring name;
  ServiceHandler* handler = nullptr;
  WindowsServiceChannel channel;
};
// Non-null only while Dispatch waits in StartServiceCtrlDispatcherW, which is when the system
// calls ServiceMain.
Dispatched* g_dispatched = nullptr;

// Every control is queued and acknowledged; the event type and its data are ignored.
DWORD WINAPI OnControl(DWORD control, DWORD /*event*/, void* /*data*/, void* context) {
  static_cast<Dispatched*>(context)->channel.Push(control);
  return NO_ERROR;
}

void WINAPI ServiceMain(DWORD argc, wchar_t** argv) {
  Dispatched& d = *g_dispatched;
  d.channel.status_handle_ =
      ::RegisterServiceCtrlHandlerExW(d.name.c_str(), OnControl, &d);
  // Without a status handle nothing can be reported, so the handler never runs.
  if (d.channel.status_handle_ == nullptr) return;
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(Utf8(argv[i]));
  ServiceExit exit = d.handler->Execute(args, d.channel);
  d.channel.ReportStopped(exit);
}

// The parent of this process, by the system's process list.
Result<std::wstring> ParentImageName() {
  win::Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return WinError("CreateToolhelp32Snapshot");
  const DWORD self = ::GetCurrentProcessId();
  DWORD parent = 0;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  // The first pass finds this process's parent ID and the second finds that parent's image name;
  // with no match the name is empty.
  for (BOOL ok = ::Process32FirstW(snap.get(), &e); ok; ok = ::Process32NextW(snap.get(), &e)) {
    if (e.th32ProcessID == self) parent = e.th32ParentProcessID;
  }
  e.dwSize = sizeof e;
  for (BOOL ok = ::Process32FirstW(snap.get(), &e); ok; ok = ::Process32NextW(snap.get(), &e)) {
    if (parent != 0 && e.th32ProcessID == parent) return std::wstring(e.szExeFile);
  }
  return std::wstring();
}

class WindowsServiceHost : public ServiceHost {
 public:
  // The service control manager starts every service as a child of services.exe.
  Result<bool> IsService() override {
    Result<std::wstring> parent = ParentImageName();
    if (!parent) return parent.error();
    std::wstring name = *parent;
    ::CharLowerBuffW(name.data(), static_cast<DWORD>(name.size()));
    // The name is lowered first so the comparison ignores case; any other parent means the process
    // was started some other way.
    return name == L"services.exe";
  }

  Status Dispatch(std::string_view name, ServiceHandler& handler) override {
    Dispatched d;
    d.name = Wide(name);
    d.handler = &handler;
    // Set before the dispatcher starts, because ServiceMain reads it; `d` stays alive because
    // StartServiceCtrlDispatcherW returns only after the service stops.
    g_dispatched = &d;
    SERVICE_TABLE_ENTRYW table[] = {{d.name.data(), ServiceMain}, {nullptr, nullptr}};
    BOOL ok = ::StartServiceCtrlDispatcherW(table);
    g_dispatched = nullptr;
    if (!ok) return WinError("StartServiceCtrlDispatcher");
    return Ok();
  }

  Result<std::unique_ptr<ServiceManagerConnection>> Connect() override {
    SC_HANDLE h = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (h == nullptr) return WinError("OpenSCManager");
    return std::unique_ptr<ServiceManagerConnection>(new WindowsManagerConnection(h));
  }
};

}  // namespace

// The options name Linux places; the service control manager needs none of them.
std::unique_ptr<ServiceHost> NewServiceHost(const ServiceHostOptions& /*options*/) {
  return std::make_unique<WindowsServiceHost>();
}

}  // namespace tally::platform
