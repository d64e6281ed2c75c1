#pragma once
// The one folder dialog the commands use: a blocking pick of one folder with only a title set.
// The program registers the real dialog in the application handle's state store at start; the
// command tests and the front end's test tool register a scripted one, a queue of answers.

#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

struct _GFile;

namespace glimmerbox_desktop::host {
class App;
}

namespace glimmerbox_desktop::commands {

// "{}": the chosen place's URI, for a choice that has no path on this PC.
inline constexpr std::string_view kNotLocal = "the chosen folder isn't on this PC: {}";
inline constexpr std::string_view kNoDialog = "no folder dialog";

// A folder, none for cancel, or the failure's text.
using FolderChoice = std::expected<std::optional<std::filesystem::path>, std::string>;

// A blocking pick; runs on a blocking-pool thread.
struct FolderDialog {
  std::function<FolderChoice(std::string_view title)> pick;
};

// Runs the registered dialog with this title and waits for the choice; kNoDialog when the
// handle has none.
[[nodiscard]] FolderChoice pick_folder(host::App& app, std::string_view title);

// A queue of answers, one per pick. An empty queue counts as cancelled.
class ScriptedFolderDialog {
 public:
  struct Cancel {};
  struct Throw {
    std::string what;
  };
  // Holds the pick until release(), then answers the next entry.
  struct Hold {};
  struct Failure {
    std::string text;
  };
  using Entry = std::variant<std::filesystem::path, Cancel, Failure, Throw, Hold>;

  void push(Entry entry);
  // Lets a held pick go on.
  void release();
  // Whether a pick is held now.
  [[nodiscard]] bool holding();
  // The titles asked for, in order.
  [[nodiscard]] std::vector<std::string> titles();

  [[nodiscard]] FolderChoice pick(std::string_view title);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Entry> entries_;
  std::vector<std::string> titles_;
  bool holding_ = false;
  bool released_ = false;
};

struct _GtkWindow;

// What the dialog's chosen file means: its folder when it has a path on this PC, kNotLocal with
// its URI when it hasn't, none for no file.
[[nodiscard]] FolderChoice chosen_folder(::_GFile* file);

// Registers the program's dialog: a GtkFileChooserNative for one folder, with only its title set,
// modal to the window that `parent` gives when the dialog opens (none: no owner), run on the main
// thread while the caller's thread waits. A choice with no path on this PC (a portal's non-local
// URI) answers kNotLocal with its URI.
void use_native_dialog(host::App& app, std::function<_GtkWindow*()> parent);

// Registers the program's dialog owned by the main window: what the program does once its
// application handle is made, before any command can ask for a folder.
void use_program_dialog(host::App& app);

// Registers the scripted dialog as the handle's folder dialog.
void use_scripted_dialog(host::App& app, std::shared_ptr<ScriptedFolderDialog> dialog);

}  // namespace glimmerbox_desktop::commands
