// velmora: the desktop window of tally. Assembles the program's objects once and runs the
// window until it closes.
#include <gtk/gtk.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "common/http_client/https_client.h"
#include "desktop/app/app.h"
#include "desktop/app/command_line.h"
#include "desktop/app/desktop_settings.h"
#include "desktop/shell/gio_notifier.h"
#include "desktop/shell/main_window.h"
#include "desktop/shell/runtime_check.h"
#include "platform/secret_store.h"
#include "platform/system_paths.h"

namespace {

// Automation is for the window tests only: the option, or VELMORA_AUTOMATION=1.
bool AutomationWanted(const std::vector<std::string>& args) {
  const char* env = std::getenv("VELMORA_AUTOMATION");
  return tally::desktop::AsksForAutomation(args) || (env != nullptr && std::string(env) == "1");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tally;
  using namespace tally::desktop;
  // Taken before anything can start a process or a thread that would inherit or race it.
  std::string handed_over_token = TakeHandedOverToken();

  Result<std::filesystem::path> exe = platform::ExecutablePath();
  if (!exe) {
    std::cerr << "velmora: " << exe.error().message << "\n";
    return 1;
  }
  Result<DesktopSettings> settings = LoadDesktopSettings(exe->parent_path());
  if (!settings) {
    std::cerr << "velmora: " << settings.error().message << "\n";
    return 1;
  }

  if (!gtk_init_check(&argc, &argv)) {
    const char* display = std::getenv("DISPLAY");
    std::cerr << "velmora: cannot open the display (DISPLAY=" << (display ? display : "")
              << "); velmora needs a desktop session.\n";
    return 1;
  }
  if (std::string problem = WebViewRuntimeProblem(); !problem.empty()) {
    std::cerr << problem << "\n";
    ShowStartError(problem);
    return 1;
  }

  const std::vector<std::string> args(argv + 1, argv + argc);
  http::HttpsClient service(LocalServiceClientConfig(*settings));
  std::unique_ptr<platform::SecretStore> secrets = platform::NewSecretStore("velmora");
  MainWindow window(WindowOptions{.allow_automation = AutomationWanted(args)});
  GioNotifier notifier;
  App app(service, *settings, *secrets, window.folder_picker(), notifier);
  app.set_handed_over_token(std::move(handed_over_token));
  return window.Run(app, argv[0], args);
}
