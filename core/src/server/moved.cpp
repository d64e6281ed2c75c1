#include "core/src/server/moved.h"

#include <fmt/core.h>

#include <array>
#include <chrono>
#include <system_error>
#include <utility>

#include "core/src/base/try.h"
#include "core/src/error.h"
#include "core/src/identity.h"
#include "core/src/log.h"
#include "core/src/platform/files.h"
#include "core/src/server/store/store.h"
#include "core/src/uuid.h"

namespace glimmerbox_core::server::moved {

namespace {

ApiError internal_at(const std::filesystem::path& path, const std::error_code& error) {
  return ApiError::internal(fmt::format("{}: {}", path_text(path), error.message()));
}

}  // namespace

json::OrderedJson to_json(const MoveReport& report) {
  json::OrderedJson out = json::OrderedJson::object();
  out["phones_to_pair"] = report.phones_to_pair;
  out["old_keys"] = report.old_keys;
  return out;
}

std::filesystem::path old_keys_folder(const layout::LibraryLayout& layout, UtcTime started) {
  // Whole seconds rounded down, so a moment before 1970 is named by the second it falls in.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(started).time_since_epoch();
  return layout::metadata_dir(layout.root) / kOldKeysFolder / fmt::format("{}", seconds.count());
}

ApiResult<MoveReport> move_library_here(const layout::LibraryLayout& layout,
                                        const ServerConfig& config, UtcTime now) {
  GX_TRY(layout::check_library_identity(layout));
  if (identity::identity_key_opens_here(layout)) {
    return std::unexpected(
        ApiError::conflict("this library's keys open here: there's nothing to move"));
  }

  const auto folder = old_keys_folder(layout, now);
  if (std::error_code error; !std::filesystem::create_directories(folder, error) && error) {
    return std::unexpected(internal_at(folder, error));
  }
  const auto metadata = layout::metadata_dir(layout.root);
  constexpr std::array<std::string_view, 3> kKeyFiles = {identity::kIdentityKeyFile, kRelayKeyFile,
                                                         kAccountKeyFile};
  for (const auto name : kKeyFiles) {
    const auto from = metadata / name;
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(from, error))) {
      if (error && error != std::errc::no_such_file_or_directory) {
        return std::unexpected(internal_at(from, error));
      }
      continue;
    }
    // Never replacing: a key file set aside is never overwritten, not even by a later take-over.
    if (auto moved = platform::move_file(from, folder / name); !moved) {
      if (!moved.error().moved) {
        return std::unexpected(internal_at(from, moved.error().error));
      }
      // Set aside all the same: the take-over goes on.
      log::warn(kLogTarget, "key file set aside, but finishing the move failed",
                {{"path", folder / name},
                 {"error", io_error_at(moved.error().path, moved.error().error)}});
    }
  }

  // With identity.key gone, this makes the library's new key.
  const identity::IdentityKey key = GX_TRY(identity::ensure_identity_key(layout));
  auto mac_key = identity::index_mac_key(key, uuid_text(layout.library_id));
  store::Store store = GX_TRY(store::Store::open(layout, config.clone(), std::move(mac_key)));
  const std::uint64_t phones_to_pair = GX_TRY(store.reset_macs());
  MoveReport report{phones_to_pair, path_text(folder)};
  log::info(kLogTarget, "library moved to this PC: new keys made; phones pair again",
            {{"phones_to_pair", report.phones_to_pair}, {"old_keys", report.old_keys}});
  // The store (with its copy of the MAC key) and the key itself overwrite themselves with zeros
  // as they go out of scope here.
  return report;
}

ApiResult<MoveReport> move_library_here(const layout::LibraryLayout& layout,
                                        const ServerConfig& config) {
  return move_library_here(layout, config, std::chrono::system_clock::now());
}

}  // namespace glimmerbox_core::server::moved
