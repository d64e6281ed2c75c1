#pragma once
// Updates: release builds ask the update endpoint for a newer release 120 s after start and
// every 6 hours after that, download it over HTTPS and keep it, in memory, only when its minisign
// signature verifies against the built-in key. A ready update installs only when the user
// chooses Install now: the verified bytes and their SHA-256 are handed, through pkexec (which
// asks for the administrator's password), to the package's update helper, which checks them
// again in a folder only root can reach and has apt-get install that copy, while the program
// serves on; once the new version is in place the program starts itself again. The next start
// records whether the update took. Nothing unverified is ever handed on, and no file that the
// user's other programs could change is ever handed to root.
//
// Dev builds register nothing here; everything else tells the two kinds apart by whether
// UpdateState is registered in the application handle.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/src/json.h"
#include "desktop/src/app.h"
#include "desktop/src/settings.h"
#include "desktop/src/updates_https.h"

namespace glimmerbox_desktop::updates {

using host::App;
using host::UpdaterSettings;

inline constexpr std::string_view kLogTarget = "glimmerbox_desktop::updates";
inline constexpr const char* kUpdateUrlVariable = "GLIMMERBOX_UPDATE_URL";
// The manifest is small; the package stays in memory from its download to its install.
inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;
inline constexpr std::size_t kMaxPackageBytes = 256 * 1024 * 1024;
// The folder of user_runtime_dir() where earlier versions left a package for the installer;
// emptied at start.
inline constexpr std::string_view kUpdatesFolderName = "updates";
// What runs the update helper as the administrator, found on PATH, and the helper that the
// package installs (install-update SHA256 VERSION, the package on its standard input).
inline constexpr std::string_view kInstallerProgram = "pkexec";
inline constexpr std::string_view kUpdateHelper = "/usr/libexec/glimmerbox/install-update";
// How long a question to the main thread about the window may take before it counts as
// "can't tell".
inline constexpr std::chrono::seconds kWindowQueryWait{5};

// Texts of this module.
inline constexpr std::string_view kNoUpdater = "no updater";
inline constexpr std::string_view kNothingWaiting = "no update is waiting";
inline constexpr std::string_view kDevNoUpdates = "Dev builds don't update.";
// Install now in a program run from a build folder, which has no update helper beside it.
inline constexpr std::string_view kOnlyPackaged =
    "Updates install only in the packaged program: this copy runs from a build folder. Install "
    "Glimmerbox's package to have it update itself.";
inline constexpr std::string_view kSomeoneUsingPc =
    "Glimmerbox is open and someone is using this PC";
// Why a ready update waits when nothing else applies: on this system an update installs only on
// the user's word, since the package installer asks for the administrator's password.
inline constexpr std::string_view kInstallsOnlyOnRequest =
    "on this PC an update installs only when you choose Install now";
// Below this much time since the last input, someone is using the PC.
inline constexpr std::chrono::seconds kRecentInput{600};

// The update task's durations.
struct UpdateTiming {
  std::chrono::milliseconds first_check{std::chrono::seconds(120)};
  std::chrono::milliseconds check_every{std::chrono::seconds(21600)};
  std::chrono::milliseconds tick{std::chrono::seconds(60)};
};

// The update task's monotonic clock and its sleeps.
class TaskClock {
 public:
  virtual ~TaskClock() = default;
  [[nodiscard]] virtual std::chrono::steady_clock::time_point now() = 0;
  // Waits this long on the awaiting coroutine's executor; false ends the task.
  [[nodiscard]] virtual boost::asio::awaitable<bool> sleep(std::chrono::milliseconds how_long) = 0;
};
// The steady clock with Asio timers; never ends the task.
[[nodiscard]] std::unique_ptr<TaskClock> steady_task_clock();

// What the main thread tells of the window "main"; none where it can't tell.
struct WindowLook {
  std::optional<bool> visible;
  std::optional<bool> minimized;
};

// The newest release that downloaded and passed the signature check.
struct ReadyUpdate {
  std::string version;
  std::string url;
  std::string signature;
  // The verified package and its SHA-256 (lowercase hex), taken when the signature checked.
  std::string bytes;
  std::string sha256;
};

// One mutex guards every field; it is held only to read or change them, never across a check, a
// download, a settings access or an install.
struct UpdateState {
  std::mutex mutex;
  std::optional<ReadyUpdate> ready;
  bool checking = false;
  std::optional<std::string> checked_at;
  std::optional<std::string> waiting_for;
  std::optional<std::string> error;
  // While the package installer runs: the version it installs, which counts as the ready one for
  // checks, so that they don't download it again.
  std::optional<std::string> installing;
};

// The updater registered with the application in release builds: its settings and the seams that
// tests replace.
struct Updater {
  UpdaterSettings settings;
  UpdateTiming timing;
  HttpsLimits limits;
  std::shared_ptr<TaskClock> clock;
  // One check; check_and_download by default.
  std::function<void(App&)> check;
  // The window's look, asked on the main thread by default.
  std::function<WindowLook(App&)> window_look;
  // The update helper; a program without one (a checkout build) doesn't install updates.
  std::filesystem::path helper = std::string(kUpdateHelper);
  // Starts the program again once the new version is in place: replaces this process with the
  // program at the handle's own path and its arguments; without a known path (or when that
  // fails) ends the main loop.
  std::function<void(App&)> restart;
};

// What update_status and check_for_update answer.
struct UpdateView {
  bool release = false;
  std::string version;
  bool auto_update = true;
  bool checking = false;
  std::optional<std::string> checked_at;
  std::optional<std::string> ready;
  std::optional<std::string> waiting_for;
  std::optional<std::string> error;
  std::optional<settings::LastUpdate> last_update;
};
// {"release", "version", "auto", "checking", "checked_at", "ready", "waiting_for", "error",
//  "last_update": {"from", "to", "at"}}
[[nodiscard]] glimmerbox_core::json::OrderedJson to_json(const UpdateView& view);

// The defaults of the program: the context's settings, the task's timing, the steady clock.
[[nodiscard]] Updater program_updater(const App& app);

// Registers the updater and UpdateState (one already registered stays) and starts update_task on
// the window side's runtime. A dev build registers nothing and starts no task.
[[nodiscard]] std::expected<void, std::string> start_updates(App& app, Updater updater);
[[nodiscard]] std::expected<void, std::string> start_updates(App& app);

// The background task: the first check after timing.first_check, then at the first tick at least
// timing.check_every after the end of the previous check; a ready update is considered at every
// tick while auto_update is on, and why it waits is stored. It never installs by itself.
[[nodiscard]] boost::asio::awaitable<void> update_task(App& app);

// One check; reports through UpdateState only. Blocking.
void check_and_download(App& app);
// Asks the endpoint; none when there is no newer release (or it is the ready one). Blocking.
[[nodiscard]] std::expected<std::optional<ReadyUpdate>, std::string> check_for_release(
    App& app, const std::optional<std::string>& ready_version);

// The manifest's address for this check: GLIMMERBOX_UPDATE_URL when set, else the configured
// endpoint, with {{target}} and {{current_version}} filled in; "GLIMMERBOX_UPDATE_URL: {}" when
// the variable isn't a URL.
[[nodiscard]] std::expected<std::string, std::string> update_address(std::string_view configured,
                                                                     std::string_view version);

// Why a ready update isn't installed now. Blocking (it asks the main thread and the library).
[[nodiscard]] std::string reason_to_wait(App& app);

// Hands the ready update to the update helper through pkexec and answers once pkexec started:
// the bytes are written to it and its end awaited on the window side's blocking pool, so the
// window's loop never waits for the password or the install. The program serves on meanwhile,
// starts itself again when the helper installed the package, and puts the update back as ready
// when it didn't. kOnlyPackaged without a helper. Main thread.
[[nodiscard]] std::expected<void, std::string> install_update_now(App& app);

// Stops the served library, as the end of the program does. Blocking until its server is joined.
void clear_served_library(App& app);

// Once at start, in every build: records whether an installed update took and empties the
// updates folder; answers 0 (leave the window hidden), 1 (show it) or 2 (show it unless started
// with --autostart).
[[nodiscard]] int after_update_check(App& app);

[[nodiscard]] UpdateView update_status(App& app);
// The body of the window command: "Dev builds don't update." in dev builds; else one check to
// its end (or none while another runs), then the status. Blocking.
[[nodiscard]] std::expected<UpdateView, std::string> check_for_update(App& app);

[[nodiscard]] bool auto_update_enabled(App& app);
[[nodiscard]] bool update_ready(App& app);
void set_waiting_for(App& app, std::optional<std::string> reason);

// user_runtime_dir()/updates
[[nodiscard]] std::filesystem::path updates_folder();

}  // namespace glimmerbox_desktop::updates
