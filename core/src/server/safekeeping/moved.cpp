#include "core/src/server/safekeeping/moved.h"

#include <fmt/core.h>

#include <array>
#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include "core/src/base/try.h"
#include "core/src/error.h"
#include "core/src/identity.h"
#include "core/src/layout.h"
#include "core/src/log.h"
#include "core/src/platform/files.h"
#include "core/src/server/store/store.h"
#include "core/src/uuid.h"

namespace glimmerbox_core::server::moved {

namespace {

// What the mark says to someone who finds it in the folder.
constexpr std::string_view kMarkText =
    "A take-over of this library began here and didn't finish: its phones are refused until it "
    "does. Use the library on this PC again to finish it.\n";

TakeOverStepHook& step_hook() {
  static TakeOverStepHook hook;
  return hook;
}

// The test hook's answer after `step`: an error when it stops the take-over there.
ApiResult<void> step_done(std::string_view step) {
  if (const TakeOverStepHook& hook = step_hook(); hook && hook(step)) {
    return std::unexpected(ApiError::internal(fmt::format("take-over stopped after {}", step)));
  }
  return {};
}

ApiError internal_at(const std::filesystem::path& path, const std::error_code& error) {
  return ApiError::internal(fmt::format("{}: {}", path_text(path), error.message()));
}

// Written whole under a temporary name and moved into place, so that the mark is on the disk,
// name and all, before the new key is made.
ApiResult<void> write_mark(const std::filesystem::path& folder) {
  const auto mark = folder / kTakeOverMark;
  const std::filesystem::path temporary = GX_TRY(layout::temporary_beside(mark));
  GX_TRY(layout::write_file_synced(temporary, kMarkText));
  if (auto moved = platform::move_file(temporary, mark); !moved) {
    if (!moved.error().moved) {
      (void)platform::remove_file(temporary);
      return std::unexpected(internal_at(mark, moved.error().error));
    }
    // In place all the same: the take-over goes on.
    log::warn(kLogTarget, "take-over mark written, but finishing the move failed",
              {{"path", mark}, {"error", io_error_at(moved.error().path, moved.error().error)}});
  }
  return {};
}

// Every mark goes, an earlier take-over's too: the MACs were cleared under the library's key
// now, which finishes any take-over begun before. Each removal is on the disk before the answer.
ApiResult<void> remove_marks(const layout::LibraryLayout& layout) {
  const std::vector<std::filesystem::path> marked = GX_TRY(store::unfinished_take_overs(layout));
  for (const auto& folder : marked) {
    const auto mark = folder / kTakeOverMark;
    if (auto removed = platform::remove_file(mark); !removed) {
      return std::unexpected(internal_at(mark, removed.error().error));
    }
    if (auto flushed = platform::flush_file(folder); !flushed) {
      return std::unexpected(internal_at(folder, flushed.error().error));
    }
  }
  return {};
}

bool key_file_missing(const layout::LibraryLayout& layout) {
  std::error_code error;
  const auto status = std::filesystem::symlink_status(identity::identity_key_path(layout), error);
  return status.type() == std::filesystem::file_type::not_found;
}

// The steps from the new key on, for a take-over whose folder is marked: the key is made unless
// it was, the store opened under it, and the MACs of the old key cleared; then the marks go.
ApiResult<MoveReport> finish_take_over(const layout::LibraryLayout& layout,
                                       const ServerConfig& config,
                                       const std::filesystem::path& folder) {
  // With identity.key set aside, this makes the library's new key; after a stop, it reads the
  // one made before.
  const identity::IdentityKey key = GX_TRY(identity::ensure_identity_key(layout));
  GX_TRY(step_done(kStepKeyMade));
  auto mac_key = identity::index_mac_key(key, uuid_text(layout.library_id));
  store::Store store = GX_TRY(
      store::Store::open(layout, config.clone(), std::move(mac_key), store::OpenFor::TakeOver));
  GX_TRY(step_done(kStepStoreOpened));
  const std::uint64_t phones_to_pair = GX_TRY(store.reset_macs());
  GX_TRY(step_done(kStepMacsReset));
  GX_TRY(remove_marks(layout));
  MoveReport report{phones_to_pair, path_text(folder)};
  log::info(kLogTarget, "library moved to this PC: new keys made; phones pair again",
            {{"phones_to_pair", report.phones_to_pair}, {"old_keys", report.old_keys}});
  // The store (with its copy of the MAC key) and the key itself overwrite themselves with zeros
  // as they go out of scope here.
  return report;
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
  const bool opens_here = identity::identity_key_opens_here(layout);
  // A marked take-over stopped after it set the old key aside: the key there now, if any, is
  // its own. (A key that doesn't open here came from elsewhere and is taken over anew.)
  const std::vector<std::filesystem::path> unfinished =
      GX_TRY(store::unfinished_take_overs(layout));
  if (!unfinished.empty() && (opens_here || key_file_missing(layout))) {
    return finish_take_over(layout, config, unfinished.back());
  }
  if (opens_here) {
    return std::unexpected(
        ApiError::conflict("this library's keys open here: there's nothing to move"));
  }

  const auto folder = old_keys_folder(layout, now);
  if (auto made = platform::make_folders_flushed(folder, platform::FolderAccess::Private); !made) {
    return std::unexpected(internal_at(folder, made.error().error));
  }
  GX_TRY(step_done(kStepFolderMade));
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
  GX_TRY(step_done(kStepKeysSetAside));
  GX_TRY(write_mark(folder));
  GX_TRY(step_done(kStepMarked));
  return finish_take_over(layout, config, folder);
}

ApiResult<MoveReport> move_library_here(const layout::LibraryLayout& layout,
                                        const ServerConfig& config) {
  return move_library_here(layout, config, std::chrono::system_clock::now());
}

ApiResult<std::optional<MoveReport>> finish_unfinished_take_over(
    const layout::LibraryLayout& layout, const ServerConfig& config) {
  const std::vector<std::filesystem::path> unfinished =
      GX_TRY(store::unfinished_take_overs(layout));
  if (unfinished.empty()) {
    return std::nullopt;
  }
  if (!identity::identity_key_opens_here(layout) && !key_file_missing(layout)) {
    return std::nullopt;
  }
  log::info(kLogTarget, "finishing the library's take-over that was cut short",
            {{"old_keys", unfinished.back()}});
  return GX_TRY(finish_take_over(layout, config, unfinished.back()));
}

void set_take_over_step_hook(TakeOverStepHook hook) {
  step_hook() = std::move(hook);
}

}  // namespace glimmerbox_core::server::moved
