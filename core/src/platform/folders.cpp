/*
 * Builds the paths of the program's state, settings, data, cache and run-time folders from
 * environment variables, read afresh on each call. Paths are only put together here: no folder is
 * created or checked for existence.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "core/src/platform/files.h"

namespace glimmerbox_core::platform {

namespace {

constexpr const char* kAppFolder = "Glimmerbox";

std::filesystem::path home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return home;
  }
  // Reached when HOME is unset, empty or relative; the account is looked up by real user id, not
  // the effective one.
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return "/";
}

// An XDG base folder: the variable when it holds an absolute path (relative ones are to be
// ignored), else the fallback under the home folder.
std::filesystem::path xdg_dir(const char* variable, const char* under_home) {
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
    return value;
  }
  return home_dir() / under_home;
}

}  // namespace

std::filesystem::path user_state_dir() {
  return xdg_dir("XDG_STATE_HOME", ".local/state") / kAppFolder;
}
std::filesystem::path logs_dir() {
  return user_state_dir() / "logs";
}
std::filesystem::path index_backups_dir() {
  return user_state_dir() / "index-backups";
}
std::filesystem::path phone_logs_dir() {
  return user_state_dir() / "phone-logs";
}
std::filesystem::path relay_invite_key_path() {
  return user_state_dir() / "relay-invite.key";
}
std::filesystem::path config_dir() {
  return xdg_dir("XDG_CONFIG_HOME", ".config");
}
// The identifier takes the place of kAppFolder here. It must be relative, as joining an absolute
// path would discard config_dir().
std::filesystem::path settings_dir(std::string_view identifier) {
  return config_dir() / identifier;
}
std::filesystem::path user_data_dir() {
  return xdg_dir("XDG_DATA_HOME", ".local/share") / kAppFolder;
}
std::filesystem::path user_cache_dir() {
  return xdg_dir("XDG_CACHE_HOME", ".cache") / kAppFolder;
}
std::filesystem::path user_runtime_dir() {
  if (const char* value = std::getenv("XDG_RUNTIME_DIR"); value != nullptr && value[0] == '/') {
    return std::filesystem::path(value) / kAppFolder;
  }
  // Without a usable run-time folder this is the same path as user_cache_dir(), so file names used
  // in the two must not clash.
  return xdg_dir("XDG_CACHE_HOME", ".cache") / kAppFolder;
}

}  // namespace glimmerbox_core::platform
