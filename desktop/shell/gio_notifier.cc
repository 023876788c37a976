/*
 * Notify copies the id, title and body into a heap Pending and queues Send on the default main
 * context, whose destroy callback deletes it once Send has run. Send registers the GApplication on
 * first use and then sends through it. If registration fails, or no session bus connection exists,
 * it logs a line and sends nothing. registered_ is read and set only inside Send, so only the
 * window's loop touches it.
 */
#include "desktop/shell/gio_notifier.h"

#include "common/http_client/diagnostics.h"

namespace tally::desktop {

// Owns copies of the strings, so the caller's arguments may be gone before Send runs.
struct GioNotifier::Pending {
  GioNotifier* self;
  std::string id, title, body;
};

GioNotifier::GioNotifier()
    : app_(g_application_new(kNotificationAppId, G_APPLICATION_NON_UNIQUE)) {}

GioNotifier::~GioNotifier() { g_object_unref(app_); }

void GioNotifier::Notify(const std::string& id, const std::string& title,
                         const std::string& body) {
  // GApplication belongs to the window's loop: the notification is sent from there.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &GioNotifier::Send,
                             new Pending{this, id, title, body},
                             [](gpointer p) { delete static_cast<Pending*>(p); });
}

gboolean GioNotifier::Send(gpointer pending_ptr) {
  const Pending& p = *static_cast<Pending*>(pending_ptr);
  GioNotifier& self = *p.self;
  if (!self.registered_) {
    GError* error = nullptr;
    if (!g_application_register(self.app_, nullptr, &error)) {
      http::PrintLine("desktop notification not shown: " +
                      std::string(error != nullptr ? error->message : "cannot register"));
      if (error != nullptr) g_error_free(error);
      // registered_ stays false, so the next notification tries to register again.
      return G_SOURCE_REMOVE;
    }
    self.registered_ = true;
  }
  if (g_application_get_dbus_connection(self.app_) == nullptr) {
    http::PrintLine("desktop notification not shown (no session bus): " + p.title + ": " + p.body);
    return G_SOURCE_REMOVE;
  }
  GNotification* notification = g_notification_new(p.title.c_str());
  g_notification_set_body(notification, p.body.c_str());
  g_notification_set_priority(notification, G_NOTIFICATION_PRIORITY_HIGH);
  // A later notification sent with the same id replaces this one.
  g_application_send_notification(self.app_, p.id.c_str(), notification);
  g_object_unref(notification);
  http::PrintLine("desktop notification sent: " + p.title + ": " + p.body);
  return G_SOURCE_REMOVE;
}

}  // namespace tally::desktop
