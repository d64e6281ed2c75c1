/*
 * Builds the application context and carries work from any thread to the GLib main loop. Jobs
 * travel as heap copies of a std::function: run_job calls one once and delete_job frees it.
 * App::run blocks in the loop until exit stores a code and ends it. One mutex guards the exit code
 * and the window table, and it isn't held while a window's show function runs.
 */
#include "desktop/src/app.h"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <system_error>

#include <glib.h>

#include "core/src/platform/files.h"
#include "core/src/server/common/config.h"

#ifndef GLIMMERBOX_APP_ID
#error "GLIMMERBOX_APP_ID is set by the build"
#endif

namespace glimmerbox_desktop::host {

namespace core = glimmerbox_core;

namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

// Lives on the stack of the function that starts the thread, which is sound only because that
// function joins the thread before it returns.
struct ContextJob {
  const std::function<AppContext()>* build;
  std::optional<AppContext> context;
};

void* build_context(void* argument) {
  auto* job = static_cast<ContextJob*>(argument);
  job->context.emplace((*job->build)());
  return nullptr;
}

// G_SOURCE_REMOVE makes the job run once; returning G_SOURCE_CONTINUE would repeat it on every
// turn of the loop.
gboolean run_job(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_job(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

std::string_view configured_identifier() {
  return GLIMMERBOX_APP_ID;
}

AppContext generate_context(std::string_view identifier) {
  return AppContext{std::string(identifier), std::string(kProductName),
                    std::string(core::server::kAppVersion)};
}

std::expected<AppContext, std::string> build_context_on_large_stack(
    const std::function<AppContext()>& build) {
  ContextJob job{&build, std::nullopt};
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) {
    return std::unexpected(std::string(kContextThreadFailure));
  }
  pthread_t thread;
  // The && chain starts no thread when the stack size is refused, so the build never runs on a
  // smaller stack.
  const bool made = pthread_attr_setstacksize(&attributes, kContextStackBytes) == 0 &&
                    pthread_create(&thread, &attributes, build_context, &job) == 0;
  pthread_attr_destroy(&attributes);
  if (!made) {
    return std::unexpected(std::string(kContextThreadFailure));
  }
  // After the join the context is filled in and no other thread touches job.
  pthread_join(thread, nullptr);
  return *std::move(job.context);
}

std::optional<std::filesystem::path> own_path_from_link(std::string_view link_text) {
  if (link_text.empty() || link_text.ends_with(kDeletedSuffix)) {
    return std::nullopt;
  }
  return std::filesystem::path(link_text);
}

std::optional<std::filesystem::path> read_own_path() {
  std::array<char, 4096> buffer{};
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink cuts a long path short without an error, so a completely full buffer counts as
  // unknown. The longest path taken is 4095 bytes.
  if (n <= 0 || static_cast<std::size_t>(n) == buffer.size()) {
    return std::nullopt;
  }
  return own_path_from_link(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
}

App::App(AppContext context, std::vector<std::string> args,
         std::optional<std::filesystem::path> own_path)
    : context_(std::move(context)),
      args_(std::move(args)),
      own_path_(std::move(own_path)),
      loop_(g_main_loop_new(nullptr, FALSE)) {}

App::~App() {
  // The runtime is stopped while the other members still exist, since its work may use them.
  // Nothing is there to stop if window_runtime was never called.
  if (window_runtime_) {
    window_runtime_->stop();
  }
  g_main_loop_unref(loop_);
}

core::server::http::Runtime& App::window_runtime() {
  // Threads that arrive together wait here for one construction, and all get the same runtime.
  std::call_once(runtime_started_, [this] {
    core::server::http::RuntimeOptions options;
    // The window's long steps (copies for another app, folder dialogs, backups, restores,
    // network round trips) run here, never on the blocking pool that answers status polls.
    options.file_work_threads = kWindowLongWorkThreads;
    options.thread_name = kWindowRuntimeThreadName;
    window_runtime_ = std::make_unique<core::server::http::Runtime>(std::move(options));
  });
  return *window_runtime_;
}

void App::run_on_main_thread(std::function<void()> job) {
  // GLib calls the job directly, before this returns, when the calling thread already owns the
  // main context; otherwise it is queued. Callers can't count on it running later.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_job,
                             new std::function<void()>(std::move(job)), delete_job);
}

int App::run(std::function<void()> first) {
  // Queued rather than invoked, so that it runs inside the loop. An exit() made by `first` before
  // the loop was running would be lost.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_job, new std::function<void()>(std::move(first)),
                  delete_job);
  g_main_loop_run(loop_);
  std::lock_guard lock(mutex_);
  return exit_code_;
}

void App::exit(int code) {
  {
    // The code is stored before the loop is told to quit, so run() finds it when the loop returns.
    // With several calls, the last code stored by then wins.
    std::lock_guard lock(mutex_);
    exit_code_ = code;
  }
  g_main_loop_quit(loop_);
}

void App::add_window(std::string label, std::function<void()> show) {
  std::lock_guard lock(mutex_);
  windows_.insert_or_assign(std::move(label), std::move(show));
}

bool App::show_window(std::string_view label) {
  std::function<void()> show;
  {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) {
      return false;
    }
    // Copied out so that it runs without the lock; a show function that calls add_window or exit
    // would otherwise block on this mutex.
    show = it->second;
  }
  run_on_main_thread(std::move(show));
  return true;
}

bool is_release_build(const App& app) {
  return app.context().identifier == kReleaseIdentifier;
}

std::filesystem::path settings_folder(const App& app) {
  return core::platform::settings_dir(app.context().identifier);
}

}  // namespace glimmerbox_desktop::host
