/* The yardstick for velmora's start and memory: the least a GTK 3 program can do to show the
 * built page in a WebKitGTK view. The toolkit's defaults everywhere (the default web context,
 * its data folders, cache model, process model and settings); a window of velmora's size; the
 * page's files read from the built page folder and served under a scheme of their own, which
 * is registered secure and CORS-enabled as the page's module scripts need.
 *
 *     bench_bare_webview PAGE_DIR [STAND_IN_SCRIPT]
 *
 * STAND_IN_SCRIPT, when given, is injected into the top frame before the page's scripts run
 * (it defines the App object the page calls). When WEBKIT_INSPECTOR_SERVER is set, WebDriver
 * may attach to the view (WebKitWebDriver --target), as it can to velmora. */
#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char* page_dir;
static WebKitWebView* view;

static const char* content_type(const char* path) {
  static const char* const kinds[][2] = {
      {".html", "text/html"},    {".js", "text/javascript"},   {".css", "text/css"},
      {".svg", "image/svg+xml"}, {".png", "image/png"},        {".woff2", "font/woff2"},
      {".woff", "font/woff"},    {".json", "application/json"}, {".ico", "image/x-icon"},
  };
  for (size_t i = 0; i < G_N_ELEMENTS(kinds); ++i) {
    if (g_str_has_suffix(path, kinds[i][0])) return kinds[i][1];
  }
  return "application/octet-stream";
}

static void serve(WebKitURISchemeRequest* request, gpointer unused) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (path == NULL || path[0] == '\0' || strcmp(path, "/") == 0) path = "/index.html";
  gchar* file = g_build_filename(page_dir, path, NULL);
  gchar* contents = NULL;
  gsize size = 0;
  GError* error = NULL;
  if (strstr(path, "..") != NULL) {
    error = g_error_new(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "outside the page");
  } else {
    g_file_get_contents(file, &contents, &size, &error);
  }
  g_free(file);
  if (error != NULL) {
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(contents, (gssize)size, g_free);
  webkit_uri_scheme_request_finish(request, stream, (gint64)size, content_type(path));
  g_object_unref(stream);
}

static WebKitWebView* automation_view(WebKitAutomationSession* session, gpointer unused) {
  return view;
}

static void automation_started(WebKitWebContext* context, WebKitAutomationSession* session,
                               gpointer unused) {
  g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), NULL);
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    g_printerr("usage: %s PAGE_DIR [STAND_IN_SCRIPT]\n", argv[0]);
    return 2;
  }
  if (!gtk_init_check(&argc, &argv)) {
    g_printerr("bench_bare_webview: cannot open the display\n");
    return 1;
  }
  page_dir = argv[1];

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "page", serve, NULL, NULL);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "page");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "page");
  const gboolean automation = g_getenv("WEBKIT_INSPECTOR_SERVER") != NULL;
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(automation_started), NULL);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (argc == 3) {
    gchar* source = NULL;
    GError* error = NULL;
    if (!g_file_get_contents(argv[2], &source, NULL, &error)) {
      g_printerr("bench_bare_webview: %s\n", error->message);
      return 1;
    }
    WebKitUserScript* script =
        webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_free(source);
  }
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                      "user-content-manager", content,
                                      "is-controlled-by-automation", automation, NULL));

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1260, 910);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  g_signal_connect(view, "close", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, "page://app/");
  gtk_main();
  return 0;
}
