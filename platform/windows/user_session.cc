// Starting a program in the active user's session from the service: the terminal-services
// session functions find the session and its user's token, CreateProcessAsUserW starts the
// program there. The functions are looked up by name on first use, each from its library in
// the system folder only, never from the program's folder or the search path.
#include "platform/user_session.h"

#include <cwchar>
#include <vector>

#include "session_launch.h"
#include "win_text.h"
// After windows.h; only their types are used, the functions are looked up at run time.
#include <userenv.h>
#include <wtsapi32.h>

namespace tally::platform {
namespace {

using win::Wide;

using EnumerateSessionsFn = BOOL(WINAPI*)(HANDLE, DWORD, DWORD, WTS_SESSION_INFOW**, DWORD*);
using FreeMemoryFn = void(WINAPI*)(void*);
using ActiveConsoleSessionFn = DWORD(WINAPI*)();
using QueryUserTokenFn = BOOL(WINAPI*)(ULONG, HANDLE*);
using DuplicateTokenExFn = BOOL(WINAPI*)(HANDLE, DWORD, SECURITY_ATTRIBUTES*,
                                         SECURITY_IMPERSONATION_LEVEL, TOKEN_TYPE, HANDLE*);
using CreateEnvironmentBlockFn = BOOL(WINAPI*)(void**, HANDLE, BOOL);
using DestroyEnvironmentBlockFn = BOOL(WINAPI*)(void*);
using CreateProcessAsUserFn = BOOL(WINAPI*)(HANDLE, const wchar_t*, wchar_t*, SECURITY_ATTRIBUTES*,
                                            SECURITY_ATTRIBUTES*, BOOL, DWORD, void*,
                                            const wchar_t*, STARTUPINFOW*, PROCESS_INFORMATION*);

// A function of a system library; an error naming it when it cannot be had.
template <typename Fn>
Result<Fn> SystemFunction(const wchar_t* library, const char* name) {
  // LOAD_LIBRARY_SEARCH_SYSTEM32 restricts the search to the system folder.
  HMODULE module = ::LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return win::WinError("load " + win::Utf8(library));
  FARPROC f = ::GetProcAddress(module, name);
  if (f == nullptr) return win::WinError(std::string("find ") + name);
  // The cast goes through void* to turn a FARPROC into the typed function pointer.
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(f));
}

// "call native <function>: <system message>" with the last error.
Error Native(std::string_view function) {
  // WinError reads the thread's last error, so this must be called right after the failing call,
  // before any other call can change it.
  return win::WinError("call native " + std::string(function));
}

Error Wrap(std::string_view context, const Error& inner) {
  // The inner error's code is kept; only its message gets the context in front.
  return MakeError(std::string(context) + ": " + inner.message, inner.code);
}

Result<std::vector<WTS_SESSION_INFOW>> EnumerateSessions() {
  auto enumerate = SystemFunction<EnumerateSessionsFn>(L"wtsapi32.dll", "WTSEnumerateSessionsW");
  if (!enumerate) return enumerate.error();
  auto free_memory = SystemFunction<FreeMemoryFn>(L"wtsapi32.dll", "WTSFreeMemory");
  if (!free_memory) return free_memory.error();
  WTS_SESSION_INFOW* list = nullptr;
  DWORD count = 0;
  // Reserved 0 and version 1 are the values the function requires. The list is copied into the
  // vector before WTSFreeMemory releases it.
  if (!(*enumerate)(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count)) {
    return Native("WTSEnumerateSessionsW");
  }
  std::vector<WTS_SESSION_INFOW> sessions(list, list + count);
  (*free_memory)(list);
  return sessions;
}

// The first active session in enumeration order, else the console's.
Result<DWORD> CurrentUserSessionId() {
  auto sessions = EnumerateSessions();
  if (!sessions) return Wrap("get current user session token", sessions.error());
  for (const WTS_SESSION_INFOW& s : *sessions) {
    // Only the first active session is used, even when several are active.
    if (s.State == WTSActive) return s.SessionId;
  }
  auto console =
      SystemFunction<ActiveConsoleSessionFn>(L"kernel32.dll", "WTSGetActiveConsoleSessionId");
  if (!console) return Wrap("get current user session token", console.error());
  DWORD id = (*console)();
  // WTSGetActiveConsoleSessionId gives 0xFFFFFFFF when no session is attached to the console.
  if (id == 0xFFFFFFFF) {
    return Wrap("get current user session token", Native("WTSGetActiveConsoleSessionId"));
  }
  return id;
}

Result<win::Handle> DuplicateUserTokenFromSessionId(DWORD session) {
  auto query = SystemFunction<QueryUserTokenFn>(L"wtsapi32.dll", "WTSQueryUserToken");
  if (!query) return query.error();
  auto duplicate = SystemFunction<DuplicateTokenExFn>(L"advapi32.dll", "DuplicateTokenEx");
  if (!duplicate) return duplicate.error();
  HANDLE raw = nullptr;
  if (!(*query)(session, &raw)) return Native("WTSQueryUserToken");
  win::Handle user_token(raw);
  HANDLE primary = nullptr;
  // Desired access 0 asks for the same access as the original token. A primary token is made
  // because CreateProcessAsUserW takes a primary token.
  if (!(*duplicate)(user_token.get(), 0, nullptr, SecurityImpersonation, TokenPrimary, &primary)) {
    return Native("DuplicateTokenEx");
  }
  win::Handle result(primary);
  // release() hands the handle over before closing it, so the Handle does not close it again and a
  // failed close can be reported.
  if (!::CloseHandle(user_token.release())) {
    return win::WinError("close windows handle used for token duplication");
  }
  return result;
}

class WtsSessionLocator : public SessionLocator {
 public:
  // On Windows the session is known by its number, carried in `uid`.
  Result<UserSession> ActiveSession() const override {
    Result<DWORD> id = CurrentUserSessionId();
    if (!id) return id.error();
    UserSession s;
    // The session number travels in `uid`; StartProcessAsCurrentUser reads it back from there.
    s.uid = *id;
    s.session_type = "wts";
    return s;
  }
};

class NoFileSessionLocator : public SessionLocator {
 public:
  Result<UserSession> ActiveSession() const override {
    // Always an error, so starting a process through this locator always fails.
    return MakeError("get current user session token: a session file is not used on Windows");
  }
};

}  // namespace

namespace win {

Result<ProcessCommand> MakeProcessCommand(const std::string& app_path,
                                          const std::string& command_line,
                                          const std::string& working_dir) {
  if (app_path.empty() && command_line.empty()) {
    return MakeError("create process as user: no program to start");
  }
  ProcessCommand c;
  if (!app_path.empty()) c.application = Wide(app_path);
  if (!command_line.empty()) c.command_line = Wide(command_line);
  if (!working_dir.empty()) c.working_dir = Wide(working_dir);
  return c;
}

Result<std::wstring> UserEnvironmentBlock(HANDLE token) {
  constexpr std::string_view kContext = "create environment details for process";
  auto create_env =
      SystemFunction<CreateEnvironmentBlockFn>(L"userenv.dll", "CreateEnvironmentBlock");
  if (!create_env) return Wrap(kContext, create_env.error());
  auto destroy_env =
      SystemFunction<DestroyEnvironmentBlockFn>(L"userenv.dll", "DestroyEnvironmentBlock");
  if (!destroy_env) return Wrap(kContext, destroy_env.error());
  // The user's own variables only, none of the service's.
  void* env = nullptr;
  // FALSE leaves out the caller's environment, so only the user's own variables are included.
  if (!(*create_env)(&env, token, FALSE)) return WinError(kContext);
  const wchar_t* begin = static_cast<const wchar_t*>(env);
  const wchar_t* end = begin;
  while (*end != L'\0') end += std::wcslen(end) + 1;
  std::wstring block(begin, end + 1);  // with the empty string that ends it
  (*destroy_env)(env);
  return block;
}

std::wstring WithVariables(const std::wstring& block, const std::vector<std::string>& extra) {
  std::vector<std::wstring> vars;
  // Each "NAME=value" up to the closing empty string is split out; the final NUL is not kept.
  for (size_t at = 0; at < block.size() && block[at] != L'\0';) {
    const size_t end = block.find(L'\0', at);
    vars.push_back(block.substr(at, end - at));
    at = end + 1;
  }
  auto name_of = [](std::wstring_view var) {
    // A leading '=' belongs to the name (the per-drive folders "=C:=C:\\...").
    std::wstring name(var.substr(0, var.find(L'=', 1)));
    for (wchar_t& c : name) {
      // Only ASCII letters are upper-cased; other characters compare exactly.
      if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    }
    return name;
  };
  for (const std::string& entry : extra) {
    std::wstring var = Wide(entry);
    const std::wstring name = name_of(var);
    // Every earlier entry of the same name is dropped and the new one is appended at the end. Of
    // two entries in `extra` with the same name, the later one wins.
    std::erase_if(vars, [&](const std::wstring& v) { return name_of(v) == name; });
    vars.push_back(std::move(var));
  }
  std::wstring out;
  for (const std::wstring& v : vars) {
    out += v;
    out.push_back(L'\0');
  }
  // A second NUL after the last variable's own NUL ends the block.
  out.push_back(L'\0');
  return out;
}

}  // namespace win

// The system's own session list: the terminal-services sessions.
std::unique_ptr<SessionLocator> NewLogindSessionLocator() {
  return std::make_unique<WtsSessionLocator>();
}

std::unique_ptr<SessionLocator> NewFileSessionLocator(const std::string& /*path*/) {
  // The path is ignored; this locator reports an error for every request.
  return std::make_unique<NoFileSessionLocator>();
}

Status StartProcessAsCurrentUser(const SessionLocator& sessions, const std::string& app_path,
                                 const std::string& command_line, const std::string& working_dir,
                                 const std::vector<std::string>& extra_env) {
  Result<UserSession> session = sessions.ActiveSession();
  if (!session) return session.error();
  // `uid` holds the session number set by WtsSessionLocator.
  Result<win::Handle> token = DuplicateUserTokenFromSessionId(session->uid);
  if (!token) return Wrap("get duplicate user token for current user session", token.error());

  Result<win::ProcessCommand> command =
      win::MakeProcessCommand(app_path, command_line, working_dir);
  if (!command) return command.error();
  auto create_process =
      SystemFunction<CreateProcessAsUserFn>(L"advapi32.dll", "CreateProcessAsUserW");
  if (!create_process) return Wrap("create process as user", create_process.error());
  // The environment is built from the duplicated token, so it is that user's environment, not the
  // caller's.
  Result<std::wstring> env = win::UserEnvironmentBlock(token->get());
  if (!env) return env.error();
  *env = win::WithVariables(*env, extra_env);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  // lpDesktop is a non-const pointer, so the name lives in a writable string; "winsta0\\default"
  // is the interactive desktop.
  std::wstring desktop = L"winsta0\\default";
  si.lpDesktop = desktop.data();
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_SHOW;
  auto text = [](const std::optional<std::wstring>& s) { return s ? s->c_str() : nullptr; };
  PROCESS_INFORMATION pi{};
  // The command line is passed as a writable buffer because CreateProcessAsUserW may modify it in
  // place.
  if (!(*create_process)(token->get(), text(command->application),
                         command->command_line ? command->command_line->data() : nullptr, nullptr,
                         nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_CONSOLE,
                         env->data(), text(command->working_dir), &si, &pi)) {
    return win::WinError("create process as user");
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return Ok();
}

}  // namespace tally::platform
