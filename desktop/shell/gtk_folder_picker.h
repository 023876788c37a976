// The folder chooser of the window: GTK's own dialog, modal over the window. Pick() is called
// from a worker thread; the dialog itself lives on the window's loop.
#pragma once

#include <gtk/gtk.h>

#include "desktop/app/folder_picker.h"

namespace tally::desktop {

class GtkFolderPicker : public FolderPicker {
 public:
  // `parent` must outlive every Pick().
  explicit GtkFolderPicker(GtkWindow* parent) : parent_(parent) {}

  Result<std::string> Pick(const std::filesystem::path& start, const std::string& title) override;

 private:
  GtkWindow* parent_;
};

}  // namespace tally::desktop
