// Desktop notifications through GLib (GNotification): the org.gtk.Notifications portal of the
// desktop where one runs, else the freedesktop notification service on the session bus. The
// program's GApplication is registered for them only (not unique: the program keeps its own
// single-instance lock). Without a session bus nothing is shown (logged).
#pragma once

#include <gio/gio.h>

#include <string>

#include "desktop/app/desktop_notifier.h"

namespace tally::desktop {

// The application id the notifications are sent under (the desktop entry is velmora.desktop).
inline constexpr char kNotificationAppId[] = "com.quorvane.velmora";

class GioNotifier : public DesktopNotifier {
 public:
  // Call on the window's loop.
  GioNotifier();
  ~GioNotifier() override;

  GioNotifier(const GioNotifier&) = delete;
  GioNotifier& operator=(const GioNotifier&) = delete;

  // Sent from the window's loop; a line on standard output tells what was sent.
  void Notify(const std::string& id, const std::string& title, const std::string& body) override;

 private:
  struct Pending;
  static gboolean Send(gpointer pending);

  GApplication* app_ = nullptr;
  bool registered_ = false;  // window's loop only
};

}  // namespace tally::desktop
