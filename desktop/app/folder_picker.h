// The window's modal folder chooser, as the bound operations see it. The shell implements it
// with the toolkit's chooser; tests use a fake.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace tally::desktop {

class FolderPicker {
 public:
  virtual ~FolderPicker() = default;

  // Shows the chooser titled `title` in `start` (an existing folder), folder creation allowed,
  // and waits for the user. The chosen path; empty text when cancelled; an error when the
  // chooser cannot be shown. Called from a worker thread, never from the window's loop.
  virtual Result<std::string> Pick(const std::filesystem::path& start,
                                   const std::string& title) = 0;
};

}  // namespace tally::desktop
