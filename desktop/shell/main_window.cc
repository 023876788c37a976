#include "desktop/shell/main_window.h"

#include <iostream>

#include "common/http_client/diagnostics.h"
#include "desktop/shell/page_scheme.h"

namespace tally::desktop {
namespace {

constexpr int kWidth = 1260;
constexpr int kHeight = 910;
// The window's colour before the page paints: red 27, green 38, blue 54, alpha 1 of 255.
constexpr GdkRGBA kBackground = {27 / 255.0, 38 / 255.0, 54 / 255.0, 1 / 255.0};

// The web view's data (the page's storage) and cache live in the user's XDG folders.
WebKitWebsiteDataManager* NewDataManager() {
  gchar* data = g_build_filename(g_get_user_data_dir(), "velmora", nullptr);
  gchar* cache = g_build_filename(g_get_user_cache_dir(), "velmora", nullptr);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data, "base-cache-directory", cache, nullptr);
  g_free(data);
  g_free(cache);
  return manager;
}

void PaintBackground(GtkWidget* window) {
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: rgb(27, 38, 54); }", -1,
                                  nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

}  // namespace

MainWindow::MainWindow(WindowOptions options) : options_(options) {
  WebKitWebsiteDataManager* data = NewDataManager();
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  RegisterPageScheme(context_);
  if (options_.allow_automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(OnAutomationStarted), this);
  }
  content_ = webkit_user_content_manager_new();
  view_ = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content_,
      "is-controlled-by-automation", options_.allow_automation ? TRUE : FALSE, nullptr));
  g_object_ref_sink(view_);
  webkit_web_view_set_background_color(view_, &kBackground);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The page is flat documents, 2D CSS and no WebGL: painted on the CPU it looks the same, and
  // the web process runs no GL compositor, whose buffers and driver state took about 150 MB of
  // its resident memory under Mesa's software GL (bench/desktop/run_velmora_bench.py).
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  // window.close() of the page, or a WebDriver session ending: the program ends as when the
  // user closes the window.
  g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer) { gtk_main_quit(); }),
                   nullptr);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(window_);
  gtk_window_set_title(GTK_WINDOW(window_), "Velmora机器人");
  gtk_window_set_default_size(GTK_WINDOW(window_), kWidth, kHeight);
  gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  PaintBackground(window_);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) {
                     gtk_main_quit();
                     return TRUE;  // the window is taken down after the stop hook
                   }),
                   nullptr);
  picker_ = std::make_unique<GtkFolderPicker>(GTK_WINDOW(window_));
}

MainWindow::~MainWindow() {
  bridge_.reset();
  if (window_ != nullptr) {
    gtk_widget_destroy(window_);
    g_object_unref(window_);
  }
  g_object_unref(view_);
  g_object_unref(content_);
  g_object_unref(context_);
}

int MainWindow::Run(App& app, const std::string& program, const std::vector<std::string>& args) {
  gtk_widget_show_all(window_);
  if (std::optional<int> status = app.startup(program, args, std::cout, std::cerr)) {
    return *status;
  }
  bridge_ = std::make_unique<Bridge>(
      app, WindowRuntime{[this](const std::string& url) { OpenInBrowser(url); },
                         [] { gtk_main_quit(); }});
  bridge_->Attach(view_, content_);
  webkit_web_view_load_uri(view_, kPageStart);  // the page's first call comes after startup
  gtk_main();
  // Closes a chooser that is still open (its caller gets "cancelled"), so no call waits on it.
  gtk_widget_destroy(window_);
  g_object_unref(window_);
  window_ = nullptr;
  bridge_->Stop();
  app.shutdown(std::cout);
  return 0;
}

void MainWindow::OpenInBrowser(const std::string& url) {
  GError* error = nullptr;
  if (!gtk_show_uri_on_window(GTK_WINDOW(window_), url.c_str(), GDK_CURRENT_TIME, &error)) {
    http::PrintLine("open " + url + ": " + (error != nullptr ? error->message : "failed"));
    if (error != nullptr) g_error_free(error);
  }
}

gboolean MainWindow::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer self_ptr) {
  auto* self = static_cast<MainWindow*>(self_ptr);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && IsPageAddress(uri)) return FALSE;
  // The window shows only its own page: a web link goes to the user's browser, anything else
  // is dropped.
  webkit_policy_decision_ignore(decision);
  const std::string target = uri != nullptr ? uri : "";
  if (target.starts_with("https://") || target.starts_with("http://")) self->OpenInBrowser(target);
  return TRUE;
}

void MainWindow::OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session,
                                     gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "velmora");
  webkit_application_info_set_version(info, 1, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(OnCreateAutomationView), self);
}

WebKitWebView* MainWindow::OnCreateAutomationView(WebKitAutomationSession*, gpointer self) {
  // The driver works in the program's own window and page.
  return static_cast<MainWindow*>(self)->view_;
}

}  // namespace tally::desktop
