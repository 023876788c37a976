// The page's door into the program: window.App with one promise-returning method per
// allow-listed operation of App, and window.runtime with BrowserOpenURL and Quit.
//
// Every call arrives as a script message on the window's loop, is decoded there (a call that
// does not fit is refused at once and nothing runs), runs on a small worker pool, and its
// answer is handed back to the page on the window's loop. Only the top frame of the page's own
// origin is served.
//
// Lifetime: created once by the shell and kept until the loop has ended; Stop() lets running
// calls finish and drops queued ones.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "desktop/app/app.h"

namespace tally::desktop {

// What the page may ask of the window itself.
struct WindowRuntime {
  std::function<void(const std::string& url)> open_in_browser;
  std::function<void()> quit;
};

class Bridge {
 public:
  Bridge(App& app, WindowRuntime runtime);
  ~Bridge();

  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Injects the page's objects into every page of `view` and starts serving its calls.
  void Attach(WebKitWebView* view, WebKitUserContentManager* manager);

  // Refuses further calls, drops queued ones and waits for those that are running.
  void Stop();

 private:
  struct Call;
  static gboolean OnMessage(WebKitUserContentManager* manager, JSCValue* message,
                            WebKitScriptMessageReply* reply, gpointer self);
  static void RunCall(gpointer call, gpointer self);
  static gboolean Answer(gpointer call);

  bool HandleRuntime(const std::string& method, const nlohmann::json& params, std::string& error);

  App& app_;
  const WindowRuntime runtime_;
  const std::string key_;  // what the page's calls carry; a frame without it is not served
  WebKitWebView* view_ = nullptr;
  GThreadPool* pool_ = nullptr;
  bool stopped_ = false;  // window's loop only
};

// The script that defines window.App and window.runtime; its calls carry `key`.
std::string BridgeScript(const std::string& key);

}  // namespace tally::desktop
