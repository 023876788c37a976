#include "desktop/app/bound_operations.h"

#include <fmt/format.h>

#include <array>
#include <map>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/json/decode.h"
#include "common/json/writer.h"

namespace tally::desktop {
namespace {

// What the page gets back for each result type.
std::string Encode(bool b) { return b ? "true" : "false"; }
std::string Encode(const std::string& text) { return json::Writer().String(text).Take(); }
std::string Encode(const ResponsePack& pack) { return EncodeResponsePack(pack); }
std::string Encode(const DesktopSettings& s) {
  json::Writer w;
  w.BeginObject();
  w.Key("login_url").String(s.login_url).Key("website_url").String(s.website_url);
  w.Key("console_url").String(s.console_url).Key("help_url").String(s.help_url);
  w.Key("download_url").String(s.download_url).Key("hotline").String(s.hotline);
  return w.EndObject().Take();
}

// The declared type of an argument, as the error text names it.
template <typename T>
constexpr std::string_view TypeName() {
  if constexpr (std::is_same_v<T, std::string>) return "a string";
  if constexpr (std::is_same_v<T, int64_t>) return "an integer";
  if constexpr (std::is_same_v<T, std::vector<RpaFolder>>) return "a list of folder records";
}

template <typename T>
bool KindFits(const nlohmann::json& v) {
  if constexpr (std::is_same_v<T, std::string>) return v.is_string();
  if constexpr (std::is_same_v<T, int64_t>) return v.is_number();
  if constexpr (std::is_same_v<T, std::vector<RpaFolder>>) return v.is_array();
}

template <typename T>
Status DecodeArgument(std::string_view op, size_t index, std::string_view name,
                      const nlohmann::json& v, T& out) {
  auto refuse = [&](std::string_view why) {
    return MakeError(fmt::format("App.{}: argument {} ({}) must be {}: {}", op, index + 1, name,
                                 TypeName<T>(), why));
  };
  // Checked here rather than left to the decoder, which lets null and other kinds through to
  // Go-style "leave the field alone" rules that suit records, not arguments.
  if (!KindFits<T>(v)) return refuse(fmt::format("got {}", json::KindName(v)));
  if (Status s = json::DecodeValue(v, out); !s) return refuse(s.error().message);
  return Ok();
}

// One allow-listed operation: its argument names and a method of App taking them.
struct Operation {
  std::function<Result<BoundTask>(App&, std::string_view, const nlohmann::json&)> prepare;
};

template <typename R, typename... Args>
Operation Bind(R (App::*method)(Args...), std::array<std::string_view, sizeof...(Args)> names) {
  return Operation{[method, names](App& app, std::string_view op,
                                   const nlohmann::json& args) -> Result<BoundTask> {
    if (!args.is_array() || args.size() != sizeof...(Args)) {
      return MakeError(fmt::format("App.{}: expects {} argument(s), got {}", op, sizeof...(Args),
                                   args.is_array() ? args.size() : 0));
    }
    std::tuple<std::decay_t<Args>...> values;
    Status decoded = Ok();
    [&]<size_t... I>(std::index_sequence<I...>) {
      ((decoded ? (decoded = DecodeArgument(op, I, names[I], args[I], std::get<I>(values)))
                : decoded),
       ...);
    }
    (std::index_sequence_for<Args...>{});
    if (!decoded) return decoded.error();
    return BoundTask([&app, method, values = std::move(values)]() {
      return std::apply([&](const auto&... a) { return Encode((app.*method)(a...)); }, values);
    });
  }};
}

template <typename R>
Operation Bind(R (App::*method)() const) {
  return Operation{
      [method](App& app, std::string_view op, const nlohmann::json& args) -> Result<BoundTask> {
        if (!args.is_array() || !args.empty()) {
          return MakeError(fmt::format("App.{}: expects 0 argument(s), got {}", op,
                                       args.is_array() ? args.size() : 0));
        }
        return BoundTask([&app, method]() { return Encode((app.*method)()); });
      }};
}

using OperationTable = std::vector<std::pair<std::string, Operation>>;

const OperationTable& Operations() {
  static const auto* table = new OperationTable{
      {"AppLaunched", Bind(&App::AppLaunched)},
      {"GetAppToken", Bind(&App::GetAppToken)},
      {"SelectDirectory", Bind(&App::SelectDirectory, {"folder"})},
      {"RpaLogin", Bind(&App::RpaLogin, {"token", "name", "password"})},
      {"QueryUserSettings", Bind(&App::QueryUserSettings, {"token"})},
      {"GetFolders", Bind(&App::GetFolders, {"token"})},
      {"SetFolders", Bind(&App::SetFolders, {"token", "folders"})},
      {"IsWatching", Bind(&App::IsWatching, {"token"})},
      {"StartWatching", Bind(&App::StartWatching, {"token"})},
      {"StopWatching", Bind(&App::StopWatching, {"token"})},
      {"CheckAppVersion", Bind(&App::CheckAppVersion, {"token"})},
      {"QueryZipFilesNumber", Bind(&App::QueryZipFilesNumber, {"token"})},
      {"QueryZipFiles", Bind(&App::QueryZipFiles, {"token", "page", "page_size"})},
      {"QueryUploadFiles", Bind(&App::QueryUploadFiles, {"token", "zip_id", "page", "page_size"})},
      {"RetryFailedFiles", Bind(&App::RetryFailedFiles, {"token", "zip_id"})},
      {"NotifyFailures", Bind(&App::NotifyFailures, {"zip_id", "archive_name", "failed"})},
      {"GetAppSettings", Bind(&App::GetAppSettings)},
      {"StorePassword", Bind(&App::StorePassword, {"account", "password"})},
      {"ReadPassword", Bind(&App::ReadPassword, {"account"})},
      {"ForgetPassword", Bind(&App::ForgetPassword, {"account"})},
  };
  return *table;
}

}  // namespace

Result<BoundTask> PrepareCall(App& app, std::string_view name, const nlohmann::json& args) {
  for (const auto& [op_name, op] : Operations()) {
    if (op_name == name) return op.prepare(app, op_name, args);
  }
  return MakeError(fmt::format("App has no operation {}", name));
}

std::vector<std::string> BoundOperationNames() {
  std::vector<std::string> names;
  for (const auto& entry : Operations()) names.push_back(entry.first);
  return names;
}

std::string EncodeResponsePack(const ResponsePack& pack) {
  json::Writer w;
  w.BeginObject().Key("code").Int(pack.Code).Key("data").String(pack.Data).EndObject();
  return w.Take();
}

}  // namespace tally::desktop
