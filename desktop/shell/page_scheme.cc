#include "desktop/shell/page_scheme.h"

#include <cstring>
#include <string>
#include <string_view>

namespace tally::desktop {
namespace {

constexpr char kResourceRoot[] = "/cn/velmora/page";

// What the page may load and run: its own files only. No inline script or style, no eval, no
// network (the page reaches the service through the bridge alone), no plug-ins, no forms, and
// it is never framed. Pictures may also be data: URLs, which the style sheet's icons are.
constexpr char kPagePolicy[] =
    "default-src 'none'; script-src velmora:; style-src velmora:; img-src velmora: data:; "
    "font-src velmora:; connect-src 'none'; frame-src 'none'; object-src 'none'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

const char* ContentType(std::string_view path) {
  struct Kind {
    std::string_view suffix;
    const char* type;
  };
  static constexpr Kind kKinds[] = {
      {".html", "text/html"},    {".js", "text/javascript"},    {".css", "text/css"},
      {".svg", "image/svg+xml"}, {".png", "image/png"},         {".woff2", "font/woff2"},
      {".woff", "font/woff"},    {".json", "application/json"}, {".ico", "image/x-icon"},
  };
  for (const Kind& k : kKinds) {
    if (path.ends_with(k.suffix)) return k.type;
  }
  return "application/octet-stream";
}

void Serve(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (!IsPageAddress(uri) || path.find("..") != std::string::npos) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "not a page address");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  if (path.empty() || path == "/") path = "/index.html";
  GError* error = nullptr;
  GBytes* bytes =
      g_resources_lookup_data((kResourceRoot + path).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
  if (bytes == nullptr) {
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, ContentType(path));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", kPagePolicy);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers over
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

bool IsPageAddress(const char* uri) {
  return uri != nullptr && std::strncmp(uri, kPageStart, std::strlen(kPageStart)) == 0;
}

void RegisterPageScheme(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, kPageScheme, Serve, nullptr, nullptr);
  // A secure origin of its own: storage, and nothing from it mixes with web content.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
}

}  // namespace tally::desktop
