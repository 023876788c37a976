#include "desktop/shell/bridge.h"

#include <fmt/format.h>

#include <random>

#include "common/http_client/diagnostics.h"
#include "common/json/decode.h"
#include "common/json/writer.h"
#include "desktop/app/bound_operations.h"
#include "desktop/shell/page_scheme.h"

namespace tally::desktop {
namespace {

constexpr char kHandlerName[] = "velmora";
constexpr int kWorkers = 4;  // calls wait on the network; more would only queue at the service

// A fresh secret for each run, known only to the script given to the top frame.
std::string NewCallKey() {
  std::random_device random;  // the system's random source
  std::string key;
  for (int i = 0; i < 4; ++i) key += fmt::format("{:08x}", random());
  return key;
}

}  // namespace

// One decoded call on its way through the pool and back.
struct Bridge::Call {
  BoundTask task;
  std::string answer;
  WebKitScriptMessageReply* reply;  // owned reference
  JSCContext* context;              // owned reference: where the answer is made
};

std::string BridgeScript(const std::string& key) {
  json::Writer names;
  names.BeginArray();
  for (const std::string& name : BoundOperationNames()) names.String(name);
  names.EndArray();
  // A reply is {value} or {error: {kind, status, message}} (BoundTask); a call the program
  // refuses is rejected by WebKit with the reason, and becomes a BridgeError of kind "refused".
  return fmt::format(R"JS((() => {{
  const handler = window.webkit.messageHandlers.{0};
  const key = '{2}';
  class BridgeError extends Error {{
    constructor(message, kind, status) {{
      super(message);
      this.name = 'BridgeError';
      this.kind = kind;
      this.status = status;
    }}
  }}
  const settle = (reply) => {{
    if ('error' in reply) {{
      throw new BridgeError(reply.error.message, reply.error.kind, reply.error.status);
    }}
    return reply.value;
  }};
  const refused = (e) => {{
    throw new BridgeError(String((e && e.message) || e), 'refused', 0);
  }};
  const call = (method, params) =>
    handler.postMessage({{ method, params, key }}).then(settle, refused);
  const app = {{}};
  for (const name of {1}) app[name] = (...args) => call(name, args);
  const runtime = {{
    BrowserOpenURL: (url) => call('runtime.BrowserOpenURL', [url]),
    Quit: () => call('runtime.Quit', []),
  }};
  const fixed = (value) => ({{ value: Object.freeze(value), writable: false, configurable: false }});
  Object.defineProperty(window, 'App', fixed(app));
  Object.defineProperty(window, 'runtime', fixed(runtime));
}})();)JS",
                     kHandlerName, names.text(), key);
}

Bridge::Bridge(App& app, WindowRuntime runtime)
    : app_(app), runtime_(std::move(runtime)), key_(NewCallKey()) {
  pool_ = g_thread_pool_new(&Bridge::RunCall, this, kWorkers, FALSE, nullptr);
}

Bridge::~Bridge() { Stop(); }

void Bridge::Attach(WebKitWebView* view, WebKitUserContentManager* manager) {
  view_ = view;
  const std::string source = BridgeScript(key_);
  // Only the top frame of the page's own origin gets the objects; any other page that might be
  // shown gets none, and neither does a frame inside the page. The message handler itself is
  // reachable from every frame (WebKitGTK tells the program nothing about the frame a message
  // comes from), so a call is served only when it carries the key that this script alone
  // holds.
  const char* allow[] = {"velmora://app/*", nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  g_signal_connect(manager, "script-message-with-reply-received::velmora",
                   G_CALLBACK(&Bridge::OnMessage), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName,
                                                                         nullptr);
}

void Bridge::Stop() {
  if (pool_ == nullptr) return;
  stopped_ = true;
  g_thread_pool_free(pool_, TRUE, TRUE);
  pool_ = nullptr;
}

bool Bridge::HandleRuntime(const std::string& method, const nlohmann::json& params,
                           std::string& error) {
  if (method == "runtime.Quit") {
    runtime_.quit();
    return true;
  }
  if (method == "runtime.BrowserOpenURL") {
    if (!params.is_array() || params.size() != 1 || !params[0].is_string()) {
      error = "runtime.BrowserOpenURL: argument 1 (url) must be a string";
      return false;
    }
    const std::string url = params[0].get<std::string>();
    // The page opens web addresses only: never a local file, never another program's scheme.
    if (!url.starts_with("https://") && !url.starts_with("http://")) {
      error = "runtime.BrowserOpenURL: not a web address: " + url;
      return false;
    }
    runtime_.open_in_browser(url);
    return true;
  }
  error = "runtime has no operation " + method.substr(method.find('.') + 1);
  return false;
}

gboolean Bridge::OnMessage(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer self_ptr) {
  auto* self = static_cast<Bridge*>(self_ptr);
  auto refuse = [reply](const std::string& why) {
    webkit_script_message_reply_return_error_message(reply, why.c_str());
    return TRUE;
  };
  if (self->stopped_) return refuse("the program is ending");
  if (self->view_ == nullptr || !IsPageAddress(webkit_web_view_get_uri(self->view_))) {
    return refuse("calls are served to the program's own page only");
  }
  char* text = jsc_value_to_json(message, 0);
  Result<nlohmann::json> parsed = json::Parse(text != nullptr ? text : "null");
  g_free(text);
  if (!parsed || !parsed->is_object()) return refuse("malformed call");
  const nlohmann::json& key = (*parsed)["key"];
  if (!key.is_string() || key.get<std::string>() != self->key_) {
    return refuse("calls are served to the program's own page only");
  }
  if (!(*parsed)["method"].is_string()) return refuse("malformed call");
  const std::string method = (*parsed)["method"].get<std::string>();
  const nlohmann::json& params = (*parsed)["params"];
  if (method.starts_with("runtime.")) {
    std::string error;
    if (!self->HandleRuntime(method, params, error)) return refuse(error);
    JSCValue* done =
        jsc_value_new_from_json(jsc_value_get_context(message), R"({"value":null})");
    webkit_script_message_reply_return_value(reply, done);
    g_object_unref(done);
    return TRUE;
  }
  Result<BoundTask> task = PrepareCall(self->app_, method, params);
  if (!task) return refuse(task.error().message);
  auto* call = new Call{std::move(*task),
                        {},
                        webkit_script_message_reply_ref(reply),
                        JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
  GError* error = nullptr;
  if (!g_thread_pool_push(self->pool_, call, &error)) {
    std::string why = error != nullptr ? error->message : "no worker";
    if (error != nullptr) g_error_free(error);
    webkit_script_message_reply_unref(call->reply);
    g_object_unref(call->context);
    delete call;
    return refuse(why);
  }
  return TRUE;
}

void Bridge::RunCall(gpointer call_ptr, gpointer) {
  auto* call = static_cast<Call*>(call_ptr);
  call->answer = call->task();
  g_main_context_invoke(nullptr, &Bridge::Answer, call);
}

gboolean Bridge::Answer(gpointer call_ptr) {
  auto* call = static_cast<Call*>(call_ptr);
  // The reply is parsed here, once: the page gets objects, never JSON text to parse again.
  JSCValue* value = jsc_value_new_from_json(call->context, call->answer.c_str());
  JSCException* failed = jsc_context_get_exception(call->context);
  if (value == nullptr || failed != nullptr) {
    const char* message = failed != nullptr ? jsc_exception_get_message(failed) : nullptr;
    const std::string why = message != nullptr ? message : "no value";
    jsc_context_clear_exception(call->context);
    webkit_script_message_reply_return_error_message(
        call->reply, ("the program's reply could not be read: " + why).c_str());
  } else {
    webkit_script_message_reply_return_value(call->reply, value);
  }
  if (value != nullptr) g_object_unref(value);
  webkit_script_message_reply_unref(call->reply);
  g_object_unref(call->context);
  delete call;
  return G_SOURCE_REMOVE;
}

}  // namespace tally::desktop
