// What must hold before the window opens: a display, and a web-view runtime at least as new as
// the one the program was built against.
#pragma once

#include <string>

namespace tally::desktop {

// Empty when the system's WebKitGTK is at least the version the program was built for;
// otherwise the text to show the user.
std::string WebViewRuntimeProblem();

// Shows `text` in a modal error dialog (a display exists) and waits until it is closed.
void ShowStartError(const std::string& text);

}  // namespace tally::desktop
