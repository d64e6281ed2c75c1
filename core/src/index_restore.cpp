#include "core/src/index_restore.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/src/base/try.h"

namespace glimmerbox_core::index_backup {

namespace fs = std::filesystem;

namespace {

// The names of the real folders (symbolic links left out) directly in `folder`.
CoreResult<std::vector<std::string>> real_folder_names(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) {
    return std::unexpected(io_error_at(folder, error));
  }
  std::vector<std::string> names;
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    const auto status = it->symlink_status(error);
    if (error) {
      return std::unexpected(io_error_at(it->path(), error));
    }
    if (fs::is_directory(status)) {
      names.push_back(it->path().filename().string());
    }
  }
  if (error) {
    return std::unexpected(io_error_at(folder, error));
  }
  return names;
}

bool holds_year_folder(const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(), is_year_folder_name);
}

}  // namespace

bool is_year_folder_name(std::string_view name) {
  return name.size() == 4 &&
         std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

CoreResult<bool> has_year_folders(const fs::path& root) {
  std::error_code error;
  if (!fs::exists(root, error)) {
    if (error && error != std::errc::no_such_file_or_directory) {
      return std::unexpected(io_error_at(root, error));
    }
    return false;
  }
  const std::vector<std::string> top = GX_TRY(real_folder_names(root));
  if (holds_year_folder(top)) {
    return true;
  }
  for (const auto& name : top) {
    if (name.starts_with('.')) {
      continue;
    }
    if (holds_year_folder(GX_TRY(real_folder_names(root / name)))) {
      return true;
    }
  }
  return false;
}

}  // namespace glimmerbox_core::index_backup
