#include "desktop/src/logging.h"

#include <mutex>
#include <optional>
#include <system_error>

#include "core/src/log.h"
#include "core/src/platform/files.h"

namespace glimmerbox_desktop::host {

namespace {

namespace log = glimmerbox_core::log;

// desktop.log when init_logging chose it, with its size as found then; none while lines go to
// standard output.
struct Chosen {
  std::mutex mutex;
  std::optional<std::filesystem::path> file;
  std::uintmax_t size_at_start = 0;
};

Chosen& chosen() {
  static Chosen instance;
  return instance;
}

// The per-user state folder and its logs folder, this user's alone whatever the umask (the logs
// name the library's folders and phones, and the state folder holds index backups): made so when
// missing, and an earlier start's looser ones are closed. Above them the umask rules.
std::error_code make_state_folders_private(const std::filesystem::path& logs) {
  namespace platform = glimmerbox_core::platform;
  const std::filesystem::path state = logs.parent_path();
  std::error_code error;
  std::filesystem::create_directories(state.parent_path(), error);
  if (error) {
    return error;
  }
  for (const std::filesystem::path& folder : {state, logs}) {
    if (auto made = platform::make_private_folder(folder); !made) {
      return made.error().error;
    }
    (void)platform::make_folder_private(folder);
  }
  return {};
}

}  // namespace

void init_logging() {
  const std::filesystem::path folder = glimmerbox_core::platform::logs_dir();
  const std::filesystem::path file = folder / kLogFileName;
  std::error_code error = make_state_folders_private(folder);
  std::lock_guard lock(chosen().mutex);
  if (!error) {
    // The size before this copy's own lines: the file as this start found it.
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    if (log::install_file_writer(file)) {
      chosen().file = file;
      chosen().size_at_start = error ? 0 : size;
      return;
    }
  }
  chosen().file.reset();
  log::install_stdout_writer();
}

void move_large_log_aside() {
  std::lock_guard lock(chosen().mutex);
  if (!chosen().file) {
    return;
  }
  const std::filesystem::path& file = *chosen().file;
  if (chosen().size_at_start <= kLogRotationBytes) {
    return;
  }
  std::error_code error;
  std::filesystem::rename(file, file.parent_path() / kOldLogFileName, error);
  if (error) {
    return;
  }
  // The writer still holds the renamed file; a fresh desktop.log takes the lines from here on.
  // Should it fail to open, they go on into desktop.old.log rather than nowhere.
  (void)log::install_file_writer(file);
}

}  // namespace glimmerbox_desktop::host
