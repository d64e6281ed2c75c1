/*
 * Finds, downloads, verifies and installs new versions of the program, and reports how that
 * stands. A check fetches the manifest, then the package, and leaves a verified package in
 * UpdateState as ready; install_update_now takes it from there and streams it to a helper started
 * through pkexec. A background task waits for the helper and either restarts the program or puts
 * the package back. An install record in the settings lets after_update_check tell at the next
 * start whether the new version is the one running. UpdateState is shared between threads, so its
 * fields are touched only under its mutex, which is not held during downloads or while the helper
 * runs.
 */
#include "desktop/src/updates.h"

#include <utility>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>
#include <glib.h>
#include <gtk/gtk.h>

#include <future>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/src/hash.h"
#include "core/src/log.h"
#include "core/src/platform/files.h"
#include "core/src/platform/launch.h"
#include "core/src/platform/services.h"
#include "core/src/rfc3339.h"
#include "core/src/server/lifecycle.h"
#include "desktop/src/app_state.h"
#include "desktop/src/shell.h"
#include "desktop/src/updates_manifest.h"
#include "desktop/src/updates_minisign.h"

namespace glimmerbox_desktop::updates {

namespace core = glimmerbox_core;
namespace json = glimmerbox_core::json;

namespace {

constexpr std::string_view kTargetPlaceholder = "{{target}}";
constexpr std::string_view kVersionPlaceholder = "{{current_version}}";
constexpr std::string_view kServerAnswered = "the update server answered HTTP {}";
constexpr std::string_view kCouldntCheck = "Couldn't check for updates: {}.";
constexpr std::string_view kCouldntInstall = "The update couldn't be installed: {}.";
constexpr std::string_view kDidntInstall =
    "The update to version {} didn't install. It's tried again at the next check.";

// Null when no UpdateState is registered, so callers test the result before locking.
std::shared_ptr<UpdateState> update_state(App& app) {
  return app.state().get<UpdateState>();
}

// A registered Updater wins, so its settings and functions can stand in for the program's own;
// otherwise each call builds a fresh one.
std::shared_ptr<Updater> updater_of(App& app) {
  if (auto registered = app.state().get<Updater>()) {
    return registered;
  }
  return std::make_shared<Updater>(program_updater(app));
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that itself contains the
  // placeholder can't loop forever.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Whether the text is a URL, as curl's parser reads one; the parser's text when it isn't.
std::expected<void, std::string> parse_url(const std::string& text) {
  CURLU* url = curl_url();
  if (url == nullptr) {
    return std::unexpected(std::string("out of memory"));
  }
  // With flags 0 curl neither guesses nor supplies a scheme, so a bare "updates/latest.json" is
  // refused.
  const CURLUcode parsed = curl_url_set(url, CURLUPART_URL, text.c_str(), 0);
  curl_url_cleanup(url);
  if (parsed != CURLUE_OK) {
    return std::unexpected(std::string(curl_url_strerror(parsed)));
  }
  return {};
}

// Must run on the main thread, as it calls GTK. Without a main window the answer is a definite no
// to both questions; a window that has no GdkWindow yet leaves minimized unset, meaning unknown.
WindowLook look_now(App& app) {
  GtkWindow* window = host::main_gtk_window(app);
  if (window == nullptr) {
    return WindowLook{false, false};
  }
  WindowLook look;
  look.visible = gtk_widget_get_visible(GTK_WIDGET(window)) != FALSE;
  if (GdkWindow* shown = gtk_widget_get_window(GTK_WIDGET(window)); shown != nullptr) {
    look.minimized = (gdk_window_get_state(shown) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }
  return look;
}

// Asked on the main thread; a main loop that doesn't answer in time can't tell.
WindowLook window_look_on_main_thread(App& app) {
  // Already on the main loop's thread: posting the question and waiting for it here would block
  // the very loop that has to answer.
  if (g_main_context_is_owner(g_main_context_default())) {
    return look_now(app);
  }
  // Shared with the posted closure, because that may still run after this function has given up
  // waiting and returned; it then sets a promise nobody reads.
  auto answer = std::make_shared<std::promise<WindowLook>>();
  std::future<WindowLook> told = answer->get_future();
  app.run_on_main_thread([&app, answer] { answer->set_value(look_now(app)); });
  if (told.wait_for(kWindowQueryWait) != std::future_status::ready) {
    return WindowLook{};
  }
  return told.get();
}

void restart_program(App& app) {
  const auto& path = app.own_path();
  if (path) {
    // Comes back only on failure, as success replaces this process; the exit below therefore also
    // covers an unknown own path.
    const core::platform::OsError failed = core::platform::replace_process(*path, app.args());
    core::log::warn(kLogTarget, "couldn't start the program again",
                    {{"path", failed.path}, {"error", failed.error.message()}});
  }
  // The new version runs at the next start.
  app.exit(0);
}

void empty_updates_folder() {
  std::error_code error;
  std::filesystem::remove_all(updates_folder(), error);
  if (error) {
    core::log::warn(kLogTarget, "couldn't empty the updates folder",
                    {{"folder", updates_folder()}, {"error", error.message()}});
  }
}

// The installer didn't take over: the update is ready again and the record of its install goes.
void install_failed(App& app, ReadyUpdate update) {
  (void)settings::clear_installing_update(host::settings_folder(app));
  if (auto state = update_state(app)) {
    std::lock_guard lock(state->mutex);
    state->installing.reset();
    state->ready = std::move(update);
  }
}

// Writes the whole package to the helper's channel; false when the helper stopped reading.
bool feed(int channel, std::string_view bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t put = ::send(channel, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(put);
  }
  // Closes only the sending half: the helper sees the end of its input, while its answer can still
  // be read from the same channel.
  return ::shutdown(channel, SHUT_WR) == 0;
}

// What the helper answered: its last line (it writes one).
std::string answer_of(int channel) {
  std::string text;
  char buffer[1024];
  // Bounds how much a talkative helper can make this process store. The size is tested before each
  // read, so the text may end up to 1023 bytes over the limit.
  while (text.size() < 16384) {
    const ssize_t got = ::recv(channel, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  // Trailing line ends go first, or the last line would come out empty: "a\nb\n" becomes "a\nb",
  // and the part after the last newline is "b".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  const std::size_t newline = text.rfind('\n');
  return newline == std::string::npos ? text : text.substr(newline + 1);
}

// Why the install didn't happen, from pkexec's or the helper's exit status and answer.
std::string why_not_installed(int status, const std::string& answer) {
  if (status == 126) {
    return "the administrator's password wasn't given";
  }
  if (status == 127 && answer.empty()) {
    return "pkexec didn't allow the update helper to run";
  }
  if (!answer.empty()) {
    return answer;
  }
  return fmt::format("the package installer ended with status {}", status);
}

// On the window side's blocking pool: hands the bytes to the helper that pkexec started, waits
// for its end and acts on it.
void await_installer(App& app, core::platform::ConnectedChild started, ReadyUpdate update) {
  // The result is ignored on purpose of what follows: a helper that stopped reading early still
  // has an answer and an exit status, and those decide the outcome.
  feed(started.channel, update.bytes);
  const std::string answer = answer_of(started.channel);
  ::close(started.channel);
  const auto status = core::platform::wait_for_child(started.child);
  if (status && *status == 0) {
    core::log::info(kLogTarget, "the update is installed: starting again",
                    {{"version", update.version}});
    // The library is let go before the restart, because restart_program ends in a replaced process
    // or an exit and leaves no later point to do it.
    clear_served_library(app);
    updater_of(app)->restart(app);
    return;
  }
  const std::string why = status ? why_not_installed(*status, answer)
                                 : fmt::format("couldn't wait for the package installer: {}",
                                               status.error().error.message());
  const std::string text = fmt::format(fmt::runtime(kCouldntInstall), why);
  core::log::warn(kLogTarget, "installing the update failed", {{"error", text}});
  // Called before the lock below is taken, since it locks the same mutex.
  install_failed(app, std::move(update));
  if (auto state = update_state(app)) {
    std::lock_guard lock(state->mutex);
    state->error = text;
  }
}

// The regular-file test is needed because a directory can pass the X_OK check too. stat follows
// symbolic links, so a link to a program is accepted.
bool is_program(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

json::OrderedJson to_json(const UpdateView& view) {
  json::OrderedJson out = json::OrderedJson::object();
  out["release"] = view.release;
  out["version"] = view.version;
  out["auto"] = view.auto_update;
  out["checking"] = view.checking;
  out["checked_at"] = json::or_null(view.checked_at);
  out["ready"] = json::or_null(view.ready);
  out["waiting_for"] = json::or_null(view.waiting_for);
  out["error"] = json::or_null(view.error);
  // The key is written in both cases, null when no update is on record, so a reader finds the same
  // set of keys every time.
  if (view.last_update) {
    json::OrderedJson last = json::OrderedJson::object();
    last["from"] = view.last_update->from;
    last["to"] = view.last_update->to;
    last["at"] = view.last_update->at;
    out["last_update"] = std::move(last);
  } else {
    out["last_update"] = nullptr;
  }
  return out;
}

std::filesystem::path updates_folder() {
  return core::platform::user_runtime_dir() / kUpdatesFolderName;
}

// Fields not set here, such as helper and limits, keep the defaults Updater gives them.
Updater program_updater(const App& app) {
  Updater updater;
  updater.settings = app.context().updater;
  updater.clock = steady_task_clock();
  updater.check = check_and_download;
  updater.window_look = window_look_on_main_thread;
  updater.restart = restart_program;
  return updater;
}

std::expected<void, std::string> start_updates(App& app) {
  return start_updates(app, program_updater(app));
}

std::expected<std::string, std::string> update_address(std::string_view configured,
                                                       std::string_view version) {
  std::string address(configured);
  const char* variable = std::getenv(kUpdateUrlVariable);
  // A variable that isn't valid UTF-8 is ignored in favour of the configured address. One that is
  // set but empty still replaces it.
  const bool from_variable = variable != nullptr && g_utf8_validate(variable, -1, nullptr);
  if (from_variable) {
    address = variable;
  }
  // Placeholders are filled in before the address is parsed, so the parser judges the final text.
  // With version 1.2.0, "/v/{{current_version}}" becomes "/v/1.2.0". Only an address from the
  // variable is parsed here, and its error names the variable.
  replace_all(address, kTargetPlaceholder, kPlatformKey);
  replace_all(address, kVersionPlaceholder, version);
  if (from_variable) {
    if (auto parsed = parse_url(address); !parsed) {
      return std::unexpected(fmt::format("{}: {}", kUpdateUrlVariable, parsed.error()));
    }
  }
  return address;
}

// Blocks on the network and changes no state; the caller stores the result. An empty optional
// means there is nothing new to fetch: the server answered 204, the manifest offers no release for
// the running version, or that release is already at hand. GX_TRY passes a failed step's error
// straight to the caller.
std::expected<std::optional<ReadyUpdate>, std::string> check_for_release(
    App& app, const std::optional<std::string>& ready_version) {
  const std::shared_ptr<Updater> updater = updater_of(app);
  const std::string& running = app.context().version;
  const std::string address = GX_TRY(update_address(updater->settings.endpoint, running));
  const HttpsAnswer manifest =
      GX_TRY(https_get(address, kMaxManifestBytes, Fetch::Whole, updater->limits));
  if (manifest.status == 204) {
    return std::nullopt;
  }
  if (manifest.status != 200) {
    return std::unexpected(fmt::format(fmt::runtime(kServerAnswered), manifest.status));
  }
  std::optional<Release> release = GX_TRY(read_manifest(manifest.body, running));
  if (!release) {
    return std::nullopt;
  }
  // Nor is the one being installed.
  std::optional<std::string> installing;
  if (auto state = update_state(app)) {
    // Copied out under the lock so that the mutex is free during the download.
    std::lock_guard lock(state->mutex);
    installing = state->installing;
  }
  // An empty optional equals no version, so with nothing ready or installing the download goes
  // ahead. If 1.3.0 is ready and the manifest names 1.3.0 again, the check stops here and the
  // package isn't fetched twice.
  if (release->version == ready_version || release->version == installing) {
    return std::nullopt;
  }
  HttpsAnswer download =
      GX_TRY(https_get(release->url, kMaxPackageBytes, Fetch::Download, updater->limits));
  if (download.status != 200) {
    return std::unexpected(fmt::format(fmt::runtime(kServerAnswered), download.status));
  }
  const std::span<const std::uint8_t> bytes(
      reinterpret_cast<const std::uint8_t*>(download.body.data()), download.body.size());
  // A failed signature returns here, so no ReadyUpdate ever holds bytes that didn't verify. The
  // hash is taken from the same bytes afterwards and goes to the helper at install time.
  GX_TRY(verify_minisign(bytes, release->signature, updater->settings.public_key));
  std::string sha256 = core::hash::sha256_hex(download.body);
  return ReadyUpdate{std::move(release->version), std::move(release->url),
                     std::move(release->signature), std::move(download.body), std::move(sha256)};
}

void check_and_download(App& app) {
  const std::shared_ptr<UpdateState> state = update_state(app);
  if (!state) {
    return;
  }
  std::optional<std::string> ready_version;
  {
    std::lock_guard lock(state->mutex);
    // The flag, not the mutex, keeps checks from overlapping: it is set under the lock and stays
    // set while the lock is released for the network work. A second caller returns at once without
    // waiting for the first one's result.
    if (state->checking) {
      return;  // another check is running
    }
    state->checking = true;
    if (state->ready) {
      ready_version = state->ready->version;
    }
  }
  auto outcome = check_for_release(app, ready_version);
  std::lock_guard lock(state->mutex);
  state->checking = false;
  // Only a check that got an answer is a check: a failed one keeps the last good check's time,
  // so that "up to date" is never said on the strength of a failure.
  if (!outcome) {
    core::log::warn(kLogTarget, fmt::format("checking for updates failed: {}", outcome.error()));
    state->error = fmt::format(fmt::runtime(kCouldntCheck), outcome.error());
    return;
  }
  // An empty outcome is still a good check: it leaves an update that was already ready in place,
  // and the time and the cleared error below apply to it as well.
  if (*outcome) {
    core::log::info(kLogTarget, "update downloaded and checked",
                    {{"version", (*outcome)->version}});
    state->ready = std::move(**outcome);
  }
  state->checked_at = core::now_rfc3339();
  state->error.reset();
}

// Gives the first reason that applies: someone at the PC, then a busy library, then the fixed text
// that installs happen on request. The result therefore doesn't come back as "no reason".
std::string reason_to_wait(App& app) {
  const WindowLook look = updater_of(app)->window_look(app);
  // Unknowns fall different ways. An unknown visibility counts as not visible, while a visible
  // window whose minimized state is unknown counts as open.
  if (look.visible.value_or(false) && !look.minimized.value_or(false)) {
    // This system can't tell when the user last gave input: an open window counts as in use.
    const auto idle = core::platform::idle_time();
    if (!idle || *idle < kRecentInput) {
      return std::string(kSomeoneUsingPc);
    }
  }
  if (const auto state = host::app_state(app)) {
    if (auto served = host::served_library(*state)) {
      if (auto busy = served->busy_reason(core::server::kUpdateUploadWindow,
                                          core::server::kUpdateContactWindow)) {
        return std::string(*busy);
      }
    }
  }
  return std::string(kInstallsOnlyOnRequest);
}

// Success means only that the helper was started, not that the update is in. Later failures reach
// the user through the state's error, set by await_installer.
std::expected<void, std::string> install_update_now(App& app) {
  const std::shared_ptr<UpdateState> state = update_state(app);
  if (!state) {
    return std::unexpected(std::string(kNoUpdater));
  }
  std::optional<ReadyUpdate> taken;
  {
    std::lock_guard lock(state->mutex);
    // Taken out under the lock, so of two simultaneous requests one gets the package and the other
    // finds nothing waiting.
    taken = std::exchange(state->ready, std::nullopt);
  }
  if (!taken) {
    return std::unexpected(std::string(kNothingWaiting));
  }
  ReadyUpdate update = *std::move(taken);
  const std::shared_ptr<Updater> updater = updater_of(app);
  if (!is_program(updater->helper)) {
    std::lock_guard lock(state->mutex);
    // The lock was released in between, so a check may have stored another package meanwhile; that
    // one is kept.
    if (!state->ready) {
      state->ready = std::move(update);
    }
    return std::unexpected(std::string(kOnlyPackaged));
  }
  const std::filesystem::path settings = host::settings_folder(app);
  const std::string& from = app.context().version;
  // Asked now because a successful install restarts the program, and the next start needs to know
  // whether to show the window again. Unknown counts as not open.
  const bool window_was_open = updater->window_look(app).visible.value_or(false);
  core::log::info(kLogTarget, "installing an update", {{"from", from}, {"to", update.version}});
  // Saved before the helper starts, so the record is already there when the next start looks for
  // it.
  if (auto saved =
          settings::save_installing_update(settings, from, update.version, window_was_open);
      !saved) {
    return std::unexpected(fmt::format("couldn't save the settings: {}", saved.error().display()));
  }
  {
    std::lock_guard lock(state->mutex);
    // From here on check_for_release skips this version, although it is no longer in ready.
    state->installing = update.version;
  }
  // The helper gets the hash taken when the signature checked and the bytes themselves, over a
  // channel of this process's own: no file that another program could swap meanwhile.
  const std::string arguments[] = {updater->helper.native(), update.sha256, update.version};
  auto started = core::platform::start_connected_child(kInstallerProgram, arguments);
  if (!started) {
    // Undoes both the saved record and the installing mark, and makes the package ready again.
    install_failed(app, std::move(update));
    return std::unexpected(
        fmt::format(fmt::runtime(kCouldntInstall),
                    fmt::format("couldn't start pkexec: {}", started.error().error.message())));
  }
  // The program serves on while pkexec asks for the password and the helper installs.
  boost::asio::post(app.window_runtime().blocking(),
                    [&app, started = *started, update = std::move(update)]() mutable {
                      // Runs on another thread after this function has returned, so the package is
                      // moved into the task, while the App is only referenced and must outlive it.
                      await_installer(app, started, std::move(update));
                    });
  return {};
}

void clear_served_library(App& app) {
  const std::shared_ptr<host::AppState> state = host::app_state(app);
  if (!state) {
    return;
  }
  std::lock_guard lock(state->library_mutex);
  // Replaced under library_mutex, so code that takes the same mutex sees either the old library or
  // none.
  state->library = host::NoLibrary{};
}

// Returns 2 for a start that follows no update or one that didn't install, 1 after an update when
// the window had been open, and 0 after an update when it hadn't.
int after_update_check(App& app) {
  empty_updates_folder();
  const std::filesystem::path folder = host::settings_folder(app);
  const settings::Settings saved = settings::load_settings(folder);
  if (!saved.installing_update) {
    return 2;
  }
  // Refers into the local copy loaded above, so the versions stay readable after the outcome is
  // written to the settings.
  const settings::InstallingUpdate& record = *saved.installing_update;
  const std::string& running = app.context().version;
  // The running version is the proof: a record from 1.2.0 to 1.3.0 counts as installed only if
  // this process is 1.3.0.
  const bool took = running == record.to;
  if (auto recorded = settings::record_update_outcome(folder, took, record.from, record.to);
      !recorded) {
    core::log::warn(kLogTarget, fmt::format("couldn't save the settings after an update: {}",
                                            recorded.error().display()));
  }
  if (took) {
    core::log::info(kLogTarget, "updated", {{"from", record.from}, {"to", record.to}});
    return record.window_was_open ? 1 : 0;
  }
  core::log::warn(kLogTarget, "the update didn't install",
                  {{"to", record.to}, {"version", running}});
  if (auto state = update_state(app)) {
    std::lock_guard lock(state->mutex);
    state->error = fmt::format(fmt::runtime(kDidntInstall), record.to);
  }
  return 2;
}

UpdateView update_status(App& app) {
  UpdateView view;
  view.version = app.context().version;
  const settings::Settings saved = settings::load_settings(host::settings_folder(app));
  // Automatic updates count as on until the settings say otherwise.
  view.auto_update = saved.auto_update.value_or(true);
  view.last_update = saved.last_update;
  // Without a registered state, release and the fields below keep UpdateView's defaults.
  if (const auto state = update_state(app)) {
    view.release = true;
    std::lock_guard lock(state->mutex);
    view.checking = state->checking;
    view.checked_at = state->checked_at;
    if (state->ready) {
      view.ready = state->ready->version;
    }
    view.waiting_for = state->waiting_for;
    view.error = state->error;
  }
  return view;
}

// Waits for the check to finish. A failed check isn't an error here: it shows up in the returned
// view's error field. If another check is under way, the view comes back at once with checking
// set.
std::expected<UpdateView, std::string> check_for_update(App& app) {
  if (!host::is_release_build(app)) {
    return std::unexpected(std::string(kDevNoUpdates));
  }
  updater_of(app)->check(app);
  return update_status(app);
}

bool auto_update_enabled(App& app) {
  return settings::load_settings(host::settings_folder(app)).auto_update.value_or(true);
}

bool update_ready(App& app) {
  const auto state = update_state(app);
  if (!state) {
    return false;
  }
  std::lock_guard lock(state->mutex);
  return state->ready.has_value();
}

// An empty reason clears the one shown before.
void set_waiting_for(App& app, std::optional<std::string> reason) {
  if (const auto state = update_state(app)) {
    std::lock_guard lock(state->mutex);
    state->waiting_for = std::move(reason);
  }
}

}  // namespace glimmerbox_desktop::updates
