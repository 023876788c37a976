/*
 * Checks the WebKitGTK found at run time against the version the program was compiled with, and
 * shows a start-up error in a blocking dialog.
 */
#include "desktop/shell/runtime_check.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace tally::desktop {

std::string WebViewRuntimeProblem() {
  const unsigned major = webkit_get_major_version();
  const unsigned minor = webkit_get_minor_version();
  // A newer major version passes whatever its minor is. Built against 2.40, a runtime of 2.38 is
  // refused, while 2.40, 2.44 and 3.0 pass.
  if (major > WEBKIT_MAJOR_VERSION ||
      (major == WEBKIT_MAJOR_VERSION && minor >= WEBKIT_MINOR_VERSION)) {
    return "";
  }
  return fmt::format(
      "Velmora机器人需要 WebKitGTK {}.{} 或更新的版本，本机为 {}.{}。\n"
      "请用系统的软件更新安装最新的 libwebkit2gtk-4.1-0 后再启动。\n"
      "velmora needs WebKitGTK {}.{} or later; this system has {}.{}. Install the current "
      "libwebkit2gtk-4.1-0 package and start velmora again.",
      WEBKIT_MAJOR_VERSION, WEBKIT_MINOR_VERSION, major, minor, WEBKIT_MAJOR_VERSION,
      WEBKIT_MINOR_VERSION, major, minor);
}

void ShowStartError(const std::string& text) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Velmora机器人");
  // Runs its own nested loop until the dialog is closed, so it works before or without gtk_main.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace tally::desktop
