/*
 * Checks WaylandDisplayIn against real Unix socket files bound in a temporary folder, mixed with
 * plain files that must be ignored. Each case rebuilds the folder from nothing, so sockets from
 * one case cannot leak into the next. A final call on a removed path checks the fallback name.
 */
#include "platform/linux/wayland_display.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace tally::platform {
namespace {

namespace fs = std::filesystem;

// A listening-style socket file at `path`, as a compositor leaves one.
void MakeSocket(const fs::path& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path and its terminating zero, so a longer temporary path fails here
  // rather than binding a truncated name.
  ASSERT_LT(path.string().size(), sizeof addr.sun_path);
  path.string().copy(addr.sun_path, sizeof addr.sun_path - 1);
  // Binding creates the socket file, and closing the descriptor leaves that file in place, which
  // is all the scan looks at.
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  close(fd);
}

TEST(WaylandDisplayIn, LowestSocketOfTheCompositorsNames) {
  struct Case {
    std::vector<std::string> sockets;
    std::vector<std::string> files;
    std::string display;
  };
  const Case cases[] = {
      {{}, {}, "wayland-0"},
      {{"wayland-1"}, {"wayland-1.lock"}, "wayland-1"},
      {{"wayland-3", "wayland-2", "wayland-10"}, {}, "wayland-2"},
      // Lock files, plain files and other names are no displays.
      {{"wayland-x", "wayland-4", "pulse"}, {"wayland-0", "wayland-0.lock"}, "wayland-4"},
  };
  const fs::path root =
      fs::path(::testing::TempDir()) / ("wl_" + std::to_string(std::random_device()()));
  for (const Case& c : cases) {
    fs::remove_all(root);
    fs::create_directories(root);
    for (const std::string& s : c.sockets) MakeSocket(root / s);
    for (const std::string& f : c.files) std::ofstream(root / f) << "";
    EXPECT_EQ(WaylandDisplayIn(root.string()), c.display) << c.display;
  }
  fs::remove_all(root);
  EXPECT_EQ(WaylandDisplayIn((root / "missing").string()), "wayland-0");
}

}  // namespace
}  // namespace tally::platform
