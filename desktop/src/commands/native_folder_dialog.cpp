/*
 * Answers a folder request by showing a GTK folder chooser on the main thread while the asking
 * thread waits. The request queues the dialog and blocks on a future; on_response turns the user's
 * answer into a FolderChoice through chosen_folder and fulfils the promise. The FolderChoice holds
 * a path, an empty optional when nothing was chosen, or an error text for a folder with no local
 * path.
 */
#include <gtk/gtk.h>

#include <future>
#include <memory>

#include <fmt/format.h>

#include "desktop/src/app.h"
#include "desktop/src/commands/folder_dialog.h"
#include "desktop/src/shell.h"

namespace glimmerbox_desktop::commands {

namespace {

// One open dialog: what the waiting thread gets once the user answers.
struct OpenDialog {
  GtkFileChooserNative* chooser = nullptr;
  std::promise<FolderChoice> choice;
};

FolderChoice read_choice(GtkFileChooser* chooser, gint response) {
  if (response != GTK_RESPONSE_ACCEPT) {
    return std::optional<std::filesystem::path>{};
  }
  // The chooser hands over a reference of its own, so it is released below once the path has been
  // read.
  GFile* file = gtk_file_chooser_get_file(chooser);
  FolderChoice result = chosen_folder(file);
  if (file != nullptr) {
    g_object_unref(file);
  }
  return result;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes back the ownership released when the dialog was queued, so the promise is freed after
  // this one response.
  std::unique_ptr<OpenDialog> open(static_cast<OpenDialog*>(data));
  open->choice.set_value(read_choice(GTK_FILE_CHOOSER(dialog), response));
  g_object_unref(open->chooser);
}

}  // namespace

FolderChoice chosen_folder(GFile* file) {
  if (file == nullptr) {
    return std::optional<std::filesystem::path>{};
  }
  // GIO gives no path for a location that isn't on a local file system; that case falls through to
  // the error naming its URI.
  if (char* path = g_file_get_path(file)) {
    std::filesystem::path folder(path);
    g_free(path);
    return std::optional<std::filesystem::path>(std::move(folder));
  }
  char* uri = g_file_get_uri(file);
  FolderChoice result = std::unexpected(fmt::format(kNotLocal, uri != nullptr ? uri : ""));
  g_free(uri);
  return result;
}

void use_native_dialog(host::App& app, std::function<GtkWindow*()> parent) {
  host::App* handle = &app;
  app.state().manage(std::make_shared<FolderDialog>(
      FolderDialog{[handle, parent = std::move(parent)](std::string_view title) -> FolderChoice {
        auto open = std::make_unique<OpenDialog>();
        std::future<FolderChoice> answer = open->choice.get_future();
        // A raw pointer keeps the lambda copyable, which a captured unique_ptr would not.
        handle->run_on_main_thread([open = open.release(), title = std::string(title), parent] {
          GtkWindow* owner = parent ? parent() : nullptr;
          open->chooser = gtk_file_chooser_native_new(
              title.c_str(), owner, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
          gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(open->chooser), TRUE);
          g_signal_connect(open->chooser, "response", G_CALLBACK(on_response), open);
          gtk_native_dialog_show(GTK_NATIVE_DIALOG(open->chooser));
        });
        // Blocks until on_response runs, so this must not be called on the main thread, whose loop
        // has to deliver that response.
        return answer.get();
      }}));
}

void use_program_dialog(host::App& app) {
  host::App* handle = &app;
  use_native_dialog(app, [handle] { return host::main_gtk_window(*handle); });
}

}  // namespace glimmerbox_desktop::commands
