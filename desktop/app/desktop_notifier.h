// The desktop's notifications, as the bound operations see them. The shell implements them
// with GLib's notifications; tests use a fake.
#pragma once

#include <string>

namespace tally::desktop {

class DesktopNotifier {
 public:
  virtual ~DesktopNotifier() = default;

  // Shows a notification; a later one with the same `id` replaces it. Returns at once; called
  // from a worker thread, never from the window's loop.
  virtual void Notify(const std::string& id, const std::string& title,
                      const std::string& body) = 0;
};

}  // namespace tally::desktop
