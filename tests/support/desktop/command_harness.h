#pragma once
// Calls the window's commands in-process as the bridge does, with the real AppState, the
// window-side runtime, the scripted folder dialog, per-user folders of the test's own and the
// relay off. Servers start on free ports. A call left unanswered, or answered twice, fails the
// test when the harness goes.

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/server/state.h"
#include "desktop/src/app.h"
#include "desktop/src/app_state.h"
#include "desktop/src/commands/folder_dialog.h"
#include "desktop/src/server_host.h"
#include "tests/support/env.h"

namespace glimmerbox_test {

inline constexpr std::string_view kHarnessIdentifier = "com.velmorrow.glimmerbox.desktop.test";

struct CommandAnswer {
  bool ok = false;
  std::string text;
  bool operator==(const CommandAnswer&) const = default;
};

// One call's answers.
class CallSlot {
 public:
  void add(bool ok, std::string text);
  [[nodiscard]] std::size_t count();
  // The first answer, waiting for it (a generous bound: a test that waits that long failed).
  CommandAnswer wait();
  [[nodiscard]] std::vector<CommandAnswer> answers();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<CommandAnswer> answers_;
};

class CommandHarness {
 public:
  // A handle with this identifier: a dev build's unless a test passes the release one.
  explicit CommandHarness(std::string_view identifier = kHarnessIdentifier);
  ~CommandHarness();
  CommandHarness(const CommandHarness&) = delete;
  CommandHarness& operator=(const CommandHarness&) = delete;

  [[nodiscard]] glimmerbox_desktop::host::App& app() { return *app_; }
  [[nodiscard]] glimmerbox_desktop::host::AppState& state() { return *state_; }
  [[nodiscard]] glimmerbox_desktop::commands::ScriptedFolderDialog& dialog() { return *dialog_; }
  [[nodiscard]] UserDirs& dirs() { return dirs_; }

  // dispatch_command with the arguments' JSON text (none: absent); whether it handled the call
  // and the call's slot.
  struct Started {
    bool handled = false;
    std::shared_ptr<CallSlot> slot;
  };
  Started dispatch(std::string_view name, const char* args_json = nullptr);
  // invoke_command, waiting for the answer.
  CommandAnswer invoke(std::string_view name, const char* args_json = nullptr);

  // Serves the library in the folder (switch_library on a free port); fails the test if it
  // can't.
  void serve(const std::filesystem::path& folder);
  // Sets the library state as it stands.
  void set_library(glimmerbox_desktop::host::LibraryState library);
  // What the served library's server thread gives: its state and its port. Throws when no
  // library is served.
  [[nodiscard]] glimmerbox_desktop::host::ServerHandleInfo served_info();
  // The served library's store lock, held until the guard goes; fails the test (and gives
  // nothing) when no library is served or the lock can't be had.
  [[nodiscard]] std::optional<glimmerbox_core::server::StoreGuard> hold_store_lock();

 private:
  UserDirs dirs_;
  ScopedEnv env_;
  std::unique_ptr<glimmerbox_desktop::host::App> app_;
  std::shared_ptr<glimmerbox_desktop::host::AppState> state_;
  std::shared_ptr<glimmerbox_desktop::commands::ScriptedFolderDialog> dialog_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::shared_ptr<CallSlot>>> calls_;
};

}  // namespace glimmerbox_test
