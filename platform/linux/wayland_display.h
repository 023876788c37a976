// Which Wayland display a user's compositor serves. Linux only.
#pragma once

#include <string>

namespace tally::platform {

// logind does not record the Wayland socket. Compositors take the lowest free "wayland-N" in
// the user's runtime folder, so the lowest socket of that name there is the session's;
// "wayland-0", the usual one, when none is there.
std::string WaylandDisplayIn(const std::string& runtime_dir);

}  // namespace tally::platform
