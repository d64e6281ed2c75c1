#pragma once
// The application handle: one object that lives as long as the process and can be used from any
// thread. It holds the application context, the state store, the window side's async runtime,
// the main loop (to run work on the main thread, and to end the loop with an exit code), the
// program's arguments and its own path.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "core/src/server/http/runtime.h"

struct _GMainLoop;

namespace glimmerbox_desktop::host {

// A build whose identifier is exactly this one is a release build; any other is a dev build,
// with a settings folder and a single-instance socket of its own.
inline constexpr std::string_view kReleaseIdentifier = "com.velmorrow.glimmerbox.desktop";
inline constexpr std::string_view kProductName = "Glimmerbox";
inline constexpr std::string_view kMainWindowLabel = "main";
// The context is built on a thread with this much stack.
inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
inline constexpr std::string_view kContextThreadFailure = "unable to create thread with 8MiB stack";
// The window side's runtime threads; at most 15 bytes.
inline constexpr const char* kWindowRuntimeThreadName = "gx-window-rt";
// Threads for the window's long steps: a few large copies and an open folder dialog at once; more
// wait in that pool's own queue.
inline constexpr std::size_t kWindowLongWorkThreads = 6;

// Where updates come from: the manifest's address (one manifest for every platform, which
// names each platform's package; {{target}} and {{current_version}} would be filled in at each
// check), and the minisign public key (Base64 of the key file) that every
// download must be signed with. Only the updater's secret key can sign for it; that key is
// kept outside the repository.
inline constexpr std::string_view kUpdateEndpoint =
    "https://updates.glimmerbox.app/desktop/latest.json";
inline constexpr std::string_view kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNEM5RkUwNDg3MDY0NEIwQwpSV1FNUzJSd1NPQ2ZU"
    "SXQ3SmhoMEFmVDNjNGwwSHdMb21zd2xBMGhXVmQxenY0cHNQL2lIMzhXSgo=";

struct UpdaterSettings {
  std::string endpoint = std::string(kUpdateEndpoint);
  std::string public_key = std::string(kUpdatePublicKey);
};

// What the program is: its identifier, its product name and its version, and its updater's
// settings.
struct AppContext {
  std::string identifier;
  std::string product_name;
  std::string version;
  UpdaterSettings updater = {};
};

// The identifier this build was configured with.
[[nodiscard]] std::string_view configured_identifier();
[[nodiscard]] AppContext generate_context(std::string_view identifier = configured_identifier());
// Runs `build` on a thread with kContextStackBytes of stack and joins it at once;
// kContextThreadFailure when that thread can't be made.
[[nodiscard]] std::expected<AppContext, std::string> build_context_on_large_stack(
    const std::function<AppContext()>& build);

// One value per type for the life of the process. A second registration of a type is dropped.
class StateStore {
 public:
  // False (and the value dropped) when the type is already registered.
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  // Null when the type isn't registered.
  template <typename T>
  [[nodiscard]] std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    const auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

// The program's own path from the text of the /proc/self/exe link: none when it is empty or the
// file was deleted (it reads "... (deleted)").
[[nodiscard]] std::optional<std::filesystem::path> own_path_from_link(std::string_view link_text);
// Read from /proc/self/exe; none when unknown.
[[nodiscard]] std::optional<std::filesystem::path> read_own_path();

class App {
 public:
  App(AppContext context, std::vector<std::string> args,
      std::optional<std::filesystem::path> own_path = read_own_path());
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  [[nodiscard]] const AppContext& context() const { return context_; }
  [[nodiscard]] StateStore& state() { return state_; }
  [[nodiscard]] const std::vector<std::string>& args() const { return args_; }
  [[nodiscard]] const std::optional<std::filesystem::path>& own_path() const { return own_path_; }

  // The window side's async runtime, started on first use.
  [[nodiscard]] glimmerbox_core::server::http::Runtime& window_runtime();

  // Runs the job on the main thread's loop (the default main context), from any thread.
  void run_on_main_thread(std::function<void()> job);
  // Runs the main loop with `first` as its first piece of work, until exit(); gives the code.
  int run(std::function<void()> first);
  // Asks the main loop to end with this code. Any thread.
  void exit(int code);

  // A window the shell made, and what showing it does; the windows register here as they are
  // made.
  void add_window(std::string label, std::function<void()> show);
  // Shows the window with that label on the main thread; false when there is none.
  bool show_window(std::string_view label);

 private:
  const AppContext context_;
  const std::vector<std::string> args_;
  const std::optional<std::filesystem::path> own_path_;
  StateStore state_;
  std::once_flag runtime_started_;
  std::unique_ptr<glimmerbox_core::server::http::Runtime> window_runtime_;
  _GMainLoop* loop_;
  std::mutex mutex_;
  int exit_code_ = 0;
  std::map<std::string, std::function<void()>, std::less<>> windows_;
};

// The identifier compared byte for byte with kReleaseIdentifier.
[[nodiscard]] bool is_release_build(const App& app);
// Where settings.json lives: the per-user configuration folder joined with the identifier.
[[nodiscard]] std::filesystem::path settings_folder(const App& app);

}  // namespace glimmerbox_desktop::host
