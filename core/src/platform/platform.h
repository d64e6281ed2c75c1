#pragma once
// The operating system behind one seam. Everything else calls these functions, never a Linux API
// directly; results are plain values and OS errors with the path they happened at, which the
// core turns into its own errors.

#include <expected>
#include <filesystem>
#include <system_error>

namespace glimmerbox_core::platform {

struct OsError {
  std::filesystem::path path;
  std::error_code error;
};

template <typename T>
using OsResult = std::expected<T, OsError>;

// Per-user folders. Each follows its XDG variable when that holds an absolute path, else the
// usual place under the home folder. None of them is created here.
// $XDG_STATE_HOME/Glimmerbox: logs, index backups, phone logs, the relay invite key.
[[nodiscard]] std::filesystem::path user_state_dir();
[[nodiscard]] std::filesystem::path logs_dir();
[[nodiscard]] std::filesystem::path index_backups_dir();
[[nodiscard]] std::filesystem::path phone_logs_dir();
[[nodiscard]] std::filesystem::path relay_invite_key_path();
// $XDG_CONFIG_HOME/com.velmorrow.glimmerbox.desktop: settings.json.
[[nodiscard]] std::filesystem::path settings_dir();
// $XDG_DATA_HOME/Glimmerbox: the per-user key that protects key files.
[[nodiscard]] std::filesystem::path user_data_dir();
// $XDG_RUNTIME_DIR/Glimmerbox, else $XDG_CACHE_HOME/Glimmerbox: private temporary files.
[[nodiscard]] std::filesystem::path user_runtime_dir();

}  // namespace glimmerbox_core::platform
