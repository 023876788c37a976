// The program's one window: title, size, position and colour as the product has them, a web
// view showing the built-in page, App bound to it, and the start and stop hooks around the
// window's loop.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

#include "desktop/app/app.h"
#include "desktop/shell/bridge.h"
#include "desktop/shell/gtk_folder_picker.h"

namespace tally::desktop {

struct WindowOptions {
  // Lets WebDriver (WebKitWebDriver) drive the page; off unless asked for.
  bool allow_automation = false;
};

class MainWindow {
 public:
  // Builds the window (not yet shown). Call on the window's loop, after gtk_init.
  explicit MainWindow(WindowOptions options);
  ~MainWindow();

  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // The chooser for App; valid as long as the window.
  FolderPicker& folder_picker() { return *picker_; }

  // Shows the window, runs `app`'s start hook, then loads the page and runs the loop until the
  // window closes or the page quits; then the stop hook. Returns the process's exit status.
  int Run(App& app, const std::string& program, const std::vector<std::string>& args);

 private:
  static gboolean OnDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self);
  static void OnAutomationStarted(WebKitWebContext* context, WebKitAutomationSession* session,
                                  gpointer self);
  static WebKitWebView* OnCreateAutomationView(WebKitAutomationSession* session, gpointer self);
  void OpenInBrowser(const std::string& url);

  WindowOptions options_;
  GtkWidget* window_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<GtkFolderPicker> picker_;
  std::unique_ptr<Bridge> bridge_;
};

}  // namespace tally::desktop
