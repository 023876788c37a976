/*
 * Turns a page call, given by name and a JSON argument array, into a task that runs one App method
 * and yields the reply text. The allowed operations come from a generated table of Operation
 * entries, each made by Bind. Bind checks at compile time that the method's answer and argument
 * types match the table's kinds. At call time it checks the argument count and each argument's
 * kind, then decodes the arguments into a tuple. The resulting BoundTask holds the App by
 * reference, so the App must outlive it. Running the task wraps the answer as {"value":...}, or as
 * {"error":...} for an envelope the service did not answer properly.
 */
#include "desktop/app/bound_operations.h"

#include <fmt/format.h>

#include <array>
#include <map>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/json/decode.h"
#include "common/json/utf8.h"
#include "common/json/writer.h"

namespace tally::desktop {
namespace {

// The kinds of service/api/local_api.json, as the generated table names them.
enum class Arg { kString, kInteger, kFolders };
// kEnvelope answers go through EnvelopeReply; the other three are always wrapped as a value.
enum class Answer { kEnvelope, kBool, kString, kSettings };

// Maps each argument kind of the table to the C++ type the App method must take.
template <Arg K>
struct ArgType;
template <>
struct ArgType<Arg::kString> {
  using type = std::string;
};
template <>
struct ArgType<Arg::kInteger> {
  using type = int64_t;
};
template <>
struct ArgType<Arg::kFolders> {
  using type = std::vector<RpaFolder>;
};

template <Answer A>
struct AnswerType;
template <>
struct AnswerType<Answer::kEnvelope> {
  using type = ResponsePack;
};
template <>
struct AnswerType<Answer::kBool> {
  using type = bool;
};
template <>
struct AnswerType<Answer::kString> {
  using type = std::string;
};
template <>
struct AnswerType<Answer::kSettings> {
  using type = DesktopSettings;
};

// The answer and argument types of a method of App.
template <typename M>
struct MethodTraits;
// std::decay_t strips references and const, so a method taking `const std::string&` matches the
// kString kind.
template <typename R, typename... A>
struct MethodTraits<R (App::*)(A...)> {
  using Result = std::decay_t<R>;
  using Args = std::tuple<std::decay_t<A>...>;
};
// const methods such as AppLaunched reuse the same traits.
template <typename R, typename... A>
struct MethodTraits<R (App::*)(A...) const> : MethodTraits<R (App::*)(A...)> {};

// json_value is inserted unescaped, so it must already be one complete JSON value.
std::string ValueReply(std::string_view json_value) {
  std::string reply = R"({"value":)";
  reply += json_value;
  reply += '}';
  return reply;
}

// Kind and message go through the writer and are escaped; status is written as a number.
std::string ErrorReply(std::string_view kind, int status, const std::string& message) {
  json::Writer w;
  w.BeginObject().Key("error").BeginObject();
  w.Key("kind").String(kind).Key("status").Int(status).Key("message").String(message);
  return w.EndObject().EndObject().Take();
}

// What the page gets back for each answer type.
std::string Reply(std::string_view, bool b) { return ValueReply(b ? "true" : "false"); }
// The text is encoded as a JSON string, so quotes and control characters in it are escaped.
std::string Reply(std::string_view, const std::string& text) {
  return ValueReply(json::Writer().String(text).Take());
}
std::string Reply(std::string_view op, const ResponsePack& pack) { return EnvelopeReply(op, pack); }
// Only these six fields reach the page; the service port and certificate folder stay in the
// process.
std::string Reply(std::string_view, const DesktopSettings& s) {
  json::Writer w;
  w.BeginObject();
  w.Key("login_url").String(s.login_url).Key("website_url").String(s.website_url);
  w.Key("console_url").String(s.console_url).Key("help_url").String(s.help_url);
  w.Key("download_url").String(s.download_url).Key("hotline").String(s.hotline);
  return ValueReply(w.EndObject().Take());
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
  // Any number fits the kind, fractions included; the decoder refuses non-integers afterwards.
  if constexpr (std::is_same_v<T, int64_t>) return v.is_number();
  if constexpr (std::is_same_v<T, std::vector<RpaFolder>>) return v.is_array();
}

template <typename T>
Status DecodeArgument(std::string_view op, size_t index, std::string_view name,
                      const nlohmann::json& v, T& out) {
  // Positions count from 1, so args[1] of QueryZipFiles is reported as "argument 2 (page)".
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

// One allow-listed operation: its name, and the decoding of a call into a task.
struct Operation {
  std::string_view name;
  std::function<Result<BoundTask>(App&, const nlohmann::json&)> prepare;
};

// The operation `name` of the table: `method` of App, whose answer and arguments must be of
// the table's kinds A and K..., with the table's argument `names`.
template <Answer A, Arg... K, typename M>
Operation Bind(std::string_view name, M method, std::array<std::string_view, sizeof...(K)> names) {
  using Traits = MethodTraits<M>;
  static_assert(std::is_same_v<typename Traits::Result, typename AnswerType<A>::type>,
                "the App method answers another type than service/api/local_api.json says");
  static_assert(std::is_same_v<typename Traits::Args, std::tuple<typename ArgType<K>::type...>>,
                "the App method takes other arguments than service/api/local_api.json says");
  return Operation{
      name, [name, method, names](App& app, const nlohmann::json& args) -> Result<BoundTask> {
        // The count comes from the table's kinds, which the static_asserts tie to the method's
        // parameter count.
        constexpr size_t kCount = sizeof...(K);
        // A non-array is reported as "got 0", whatever it holds.
        if (!args.is_array() || args.size() != kCount) {
          return MakeError(fmt::format("App.{}: expects {} argument(s), got {}", name, kCount,
                                       args.is_array() ? args.size() : 0));
        }
        typename Traits::Args values;
        Status decoded = Ok();
        // The ternary stops decoding after the first failure, so the error names the first bad
        // argument and later arguments stay default-constructed.
        [&]<size_t... I>(std::index_sequence<I...>) {
          ((decoded ? (decoded = DecodeArgument(name, I, names[I], args[I], std::get<I>(values)))
                    : decoded),
           ...);
        }
        (std::make_index_sequence<kCount>{});
        if (!decoded) return decoded.error();
        // The decoded values are moved into the task; app is captured by reference and name points
        // into the static table.
        return BoundTask([&app, name, method, values = std::move(values)]() {
          // The decoded values are passed to the method by const reference.
          return std::apply([&](const auto&... a) { return Reply(name, (app.*method)(a...)); },
                            values);
        });
      }};
}

using OperationTable = std::vector<Operation>;

const OperationTable& Operations() {
  // The table is built once on first use and never freed, so it can still be used during static
  // destruction.
  static const auto* table = new OperationTable{
#include "desktop/app/bound_operations_table.inc"
  };
  return *table;
}

}  // namespace

// The search is linear, and the first entry with the name wins.
Result<BoundTask> PrepareCall(App& app, std::string_view name, const nlohmann::json& args) {
  for (const Operation& op : Operations()) {
    if (op.name == name) return op.prepare(app, args);
  }
  return MakeError(fmt::format("App has no operation {}", name));
}

// Names come back in table order.
std::vector<std::string> BoundOperationNames() {
  std::vector<std::string> names;
  for (const Operation& op : Operations()) names.emplace_back(op.name);
  return names;
}

// The order of the checks decides the kind: unreachable first, then any status other than 200,
// then the shape of the body.
std::string EnvelopeReply(std::string_view op, const ResponsePack& pack) {
  if (!pack.Arrived) {
    return ErrorReply("unreachable", 500,
                      fmt::format("App.{}: the service could not be reached", op));
  }
  if (pack.Code != 200) {
    return ErrorReply("status", pack.Code,
                      fmt::format("App.{}: the service answered HTTP status {}", op, pack.Code));
  }
  // Bytes that are not UTF-8 become U+FFFD, as they did when the page got the body as text.
  const std::string body = json::ToValidUtf8(pack.Data);
  // The text must start with '{', because nlohmann::json::accept also takes arrays and scalars.
  const size_t first = body.find_first_not_of(" \t\r\n");
  // accept rejects trailing text and truncated objects.
  if (first == std::string::npos || body[first] != '{' || !nlohmann::json::accept(body)) {
    return ErrorReply("malformed", 200,
                      fmt::format("App.{}: the service's answer is not a JSON object", op));
  }
  // The body is inserted verbatim, so its whitespace, member order and exact number text, such as
  // 1.50, reach the page unchanged.
  return ValueReply(body);
}

}  // namespace tally::desktop
