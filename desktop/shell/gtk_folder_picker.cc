#include "desktop/shell/gtk_folder_picker.h"

#include <future>

namespace tally::desktop {
namespace {

struct PickRequest {
  GtkWindow* parent;
  std::filesystem::path start;
  std::string title;
  std::string chosen;  // empty unless the user accepted a folder
  std::promise<Result<std::string>> done;
};

void OnResponse(GtkDialog* dialog, gint response, gpointer request_ptr) {
  auto* request = static_cast<PickRequest*>(request_ptr);
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      request->chosen = path;
      g_free(path);
    }
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// The dialog ends exactly once, by an answer or with its window: either way the waiting caller
// gets its answer (cancelled when the window went first).
void OnDestroy(GtkWidget*, gpointer request_ptr) {
  auto* request = static_cast<PickRequest*>(request_ptr);
  request->done.set_value(request->chosen);
}

gboolean Show(gpointer request_ptr) {
  auto* request = static_cast<PickRequest*>(request_ptr);
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      request->title.c_str(), request->parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "取消",
      GTK_RESPONSE_CANCEL, "选择", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_create_folders(chooser, TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  if (!gtk_file_chooser_set_current_folder(chooser, request->start.c_str())) {
    gtk_widget_destroy(dialog);
    request->done.set_value(
        MakeError("cannot open the folder chooser in " + request->start.string()));
    return G_SOURCE_REMOVE;
  }
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(OnResponse), request);
  g_signal_connect(dialog, "destroy", G_CALLBACK(OnDestroy), request);
  gtk_widget_show(dialog);
  return G_SOURCE_REMOVE;
}

}  // namespace

Result<std::string> GtkFolderPicker::Pick(const std::filesystem::path& start,
                                          const std::string& title) {
  PickRequest request{parent_, start, title, {}, {}};
  std::future<Result<std::string>> answer = request.done.get_future();
  g_main_context_invoke(nullptr, Show, &request);
  return answer.get();  // the request outlives the dialog: it answers before it is destroyed
}

}  // namespace tally::desktop
