// The desktop's operations on the served library: one store call under the store lock, or an
// edit in one transaction.

#include "core/src/server/desktop.h"

#include <chrono>

#include "core/src/log.h"
#include "core/src/rfc3339.h"
#include "core/src/server/library/pc_previews.h"
#include "core/src/server/phone_api/routes.h"
#include "core/src/server/relay/relay.h"
#include "core/src/server/safekeeping/extra_copy.h"
#include "core/src/server/safekeeping/free_up.h"
#include "core/src/server/safekeeping/health.h"
#include "core/src/server/store/browse.h"
#include "core/src/server/store/freed.h"
#include "core/src/server/store/maintenance.h"
#include "core/src/server/store/phone_activity.h"
#include "core/src/server/store/removal.h"

namespace glimmerbox_core::server {

namespace {

// The view points into the string held by `text`, so that optional has to outlive it. A present
// but empty string stays present: "" gives an empty view, not nullopt. The first branch names the
// optional type because a bare view and nullopt have no common type.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

}  // namespace

// The name is passed as a view into this call's own parameter, which lives until the store has
// answered. The clock is read inside the lambda, after any wait for the store lock.
std::expected<std::string, ApiError> ServerState::create_code_pairing_token(
    std::optional<Uuid> replaces_device_id, std::optional<std::string> name) const {
  return with_store(*this, [&](store::Store& store) {
    return store.create_pairing_token(replaces_device_id, /*by_code=*/true, view_of(name),
                                      std::chrono::system_clock::now());
  });
}

std::expected<bool, ApiError> ServerState::cancel_pairing_token(std::string_view token) const {
  return with_store(*this, [&](store::Store& store) {
    return store.extend_pairing_token(token, std::chrono::system_clock::now());
  });
}

// Three outcomes: an error when a lookup fails or the library is closed, an empty optional while
// no phone is tied to the token, and a PairedPhone once one is.
std::expected<std::optional<PairedPhone>, ApiError> ServerState::pairing_status(
    std::string_view token) const {
  return with_store(
      *this, [&](store::Store& store) -> std::expected<std::optional<PairedPhone>, ApiError> {
        const std::optional<Uuid> device = GX_TRY(store.find_pairing_token(token));
        if (!device) {
          return std::nullopt;
        }
        // Read under the same lock as the device id, so no other store call can rename or remove
        // the phone between the two lookups.
        std::optional<std::string> name = GX_TRY(store.device_display_name(*device));
        return PairedPhone{*device, std::move(name)};
      });
}

std::expected<bool, ApiError> ServerState::revoke_device(const Uuid& device_id) const {
  return with_store(*this, [&](store::Store& store) {
    auto changed = store.remove_device(device_id);
    // This tests whether the call succeeded, not the bool inside: an answer of false reloads the
    // devices too, and an error skips it. The reload needs the store, so it has to stay inside the
    // lambda.
    if (changed) {
      reload_devices(*this, store);
    }
    return changed;
  });
}

std::expected<std::vector<store::DeviceRow>, ApiError> ServerState::devices() const {
  return with_store(*this, [](store::Store& store) { return store.list_devices(); });
}

std::expected<void, ApiError> ServerState::rename_device(const Uuid& device_id,
                                                         std::optional<std::string> name) const {
  const std::string id = uuid_text(device_id);
  // A refused name comes back as the edit's error, which rolls the transaction back and leaves the
  // earlier name in place.
  return edit_in_transaction(*this, [&](sqlite::Connection& conn) {
    return browse::rename_device(conn, id, view_of(name));
  });
}

std::expected<std::vector<browse::ActiveUpload>, ApiError> ServerState::active_uploads() const {
  // Worked out before the lock is taken; a time that can't be written as text ends the call here.
  // If the window were ten minutes, a call at 12:00 would pass 11:50.
  const std::string cutoff = GX_TRY(
      store::sql::time_text(UtcTime(std::chrono::system_clock::now()) - kActiveUploadWindow));
  return with_store(
      *this, [&](store::Store& store) { return browse::active_uploads(store.conn(), cutoff); });
}

std::expected<index_backup::BackupFile, ApiError> ServerState::back_up_index_now() const {
  // One time serves both the copy and its record, so the two agree however long the copy takes.
  const UtcTime now(std::chrono::system_clock::now());
  // The copy runs without the store lock (see run_maintenance); the lock only records it.
  const store::BackupJob job =
      GX_TRY(with_store(*this, [](store::Store& store) -> ApiResult<store::BackupJob> {
        return store::backup_job(store);
      }));
  // The result is kept whole instead of being unwrapped with GX_TRY here: a failed backup has to
  // reach record_backup as well, and unwrapping would leave before anything was recorded. The
  // caller gets the same result at the end.
  auto made = store::run_backup_now(job, now);
  // A library closed meanwhile has no store to keep the outcome in; the backup stands.
  (void)with_store(*this, [&](store::Store& store) -> ApiResult<void> {
    store::record_backup(store, made, now);
    return {};
  });
  return GX_TRY(std::move(made));
}

std::expected<store::IndexBackupStatus, ApiError> ServerState::index_backups() const {
  return with_store(*this, [](store::Store& store) { return store::index_backup_status(store); });
}

std::expected<std::optional<browse::ServedFile>, ApiError> ServerState::item_file(
    std::string_view asset_key, std::uint64_t n) const {
  return with_store(*this, [&](store::Store& store) {
    return browse::item_file(store.conn(), store.layout().root, asset_key, n);
  });
}

std::expected<std::optional<browse::ServedFile>, ApiError> ServerState::derived_file(
    std::string_view asset_key, std::string_view kind) const {
  return with_store(*this, [&](store::Store& store) {
    return browse::derived_path(store.conn(), store.layout().root, asset_key, kind);
  });
}

// The time is read once the lock is held, and one time covers all the keys of the call.
std::expected<removal::Removed, ApiError> ServerState::remove_items(
    std::vector<std::string> asset_keys) const {
  return with_store(*this, [&](store::Store& store) {
    return removal::remove_items(store, asset_keys, UtcTime(std::chrono::system_clock::now()));
  });
}

std::expected<std::uint64_t, ApiError> ServerState::restore_items(
    std::vector<std::string> asset_keys) const {
  return with_store(*this,
                    [&](store::Store& store) { return removal::restore_items(store, asset_keys); });
}

std::expected<removal::Deleted, ApiError> ServerState::delete_removed_now(
    std::vector<std::string> asset_keys) const {
  return with_store(*this, [&](store::Store& store) {
    return removal::delete_removed_now(store, asset_keys,
                                       UtcTime(std::chrono::system_clock::now()));
  });
}

std::expected<std::vector<removal::RemovedItem>, ApiError> ServerState::recently_removed() const {
  return with_store(*this,
                    [](store::Store& store) { return removal::recently_removed(store.conn()); });
}

std::expected<std::optional<browse::ServedFile>, ApiError> ServerState::removed_item_thumb(
    std::string_view asset_key) const {
  return with_store(*this, [&](store::Store& store) {
    return removal::removed_thumb_path(store.conn(), store.layout().root, asset_key);
  });
}

std::expected<std::int64_t, ApiError> ServerState::library_seq() const {
  return with_store(*this, [](store::Store& store) { return browse::current_seq(store.conn()); });
}

// Shares window_counts with pc_preview_counts, so a change to how the store counts shows in both.
std::expected<std::uint64_t, ApiError> ServerState::freed_item_count() const {
  return with_store(*this, [](store::Store& store) -> ApiResult<std::uint64_t> {
    return GX_TRY(store.window_counts()).freed_items;
  });
}

void ServerState::eject_extra_copy() const {
  // The flag goes up before the state is written: a copy round that reports its own state between
  // the two lines still shows as ejected. In the other order that report could replace the ejected
  // state. Passing nullopt clears a problem recorded earlier. No store lock is taken, so a long
  // store call can't hold up an eject.
  extra_copy->ejected = true;
  safekeeping::set_copy_state(*extra_copy, kCopyEjected, std::nullopt);
}

void ServerState::extra_copy_now() const {
  // The eject is lifted before the request is raised, so whoever acts on copy_now doesn't find the
  // copy still ejected. Nothing is copied in this call; it returns once both flags are set.
  extra_copy->ejected = false;
  extra_copy->copy_now = true;
}

std::expected<std::string, RelayRequestError> ServerState::require_relay() const {
  // Looks at the configured endpoint, not at the connection: a relay that is configured but not
  // started, or is down at the moment, still gives its address.
  if (std::optional<std::string> endpoint = relay_endpoint()) {
    return *std::move(endpoint);
  }
  return std::unexpected(RelayRequestError{"unreachable", "this desktop isn't using the relay"});
}

std::expected<std::vector<std::string>, ApiError> ServerState::album_items(
    std::string_view album_id) const {
  return with_store(*this, [&](store::Store& store) -> ApiResult<std::vector<std::string>> {
    // An error here ends the call before the items are read. Without this step an unknown album
    // could look the same as an empty one.
    GX_TRY(browse::album_exists(store.conn(), album_id));
    std::vector<std::string> keys;
    for (auto& item : GX_TRY(browse::album_items(store.conn(), album_id))) {
      keys.push_back(std::move(item.asset_key));
    }
    return keys;
  });
}

std::expected<std::vector<browse::AlbumSummary>, ApiError> ServerState::albums() const {
  return with_store(*this, [](store::Store& store) { return browse::albums(store.conn()); });
}

std::expected<std::uint64_t, ApiError> ServerState::add_to_album(
    std::string_view album_id, const std::vector<std::string>& asset_keys) const {
  // All keys share one transaction: if the edit fails on the third of five, whatever it did for
  // the first two is undone.
  return edit_in_transaction(*this, [&](sqlite::Connection& conn) {
    return browse::add_to_album(conn, album_id, asset_keys);
  });
}

std::expected<std::string, ApiError> ServerState::create_album(std::string_view name) const {
  return edit_in_transaction(
      *this, [&](sqlite::Connection& conn) { return browse::create_album(conn, name); });
}

std::expected<void, ApiError> ServerState::delete_album(std::string_view album_id) const {
  return edit_in_transaction(
      *this, [&](sqlite::Connection& conn) { return browse::delete_album(conn, album_id); });
}

std::expected<void, ApiError> ServerState::rename_album(std::string_view album_id,
                                                        std::string_view name) const {
  return edit_in_transaction(
      *this, [&](sqlite::Connection& conn) { return browse::rename_album(conn, album_id, name); });
}

std::expected<void, ApiError> ServerState::set_album_cover(
    std::string_view album_id, std::optional<std::string_view> asset_key) const {
  return edit_in_transaction(*this, [&](sqlite::Connection& conn) {
    return browse::set_album_cover(conn, album_id, asset_key);
  });
}

std::expected<std::uint64_t, ApiError> ServerState::remove_from_album(
    std::string_view album_id, const std::vector<std::string>& asset_keys) const {
  return edit_in_transaction(*this, [&](sqlite::Connection& conn) {
    return browse::remove_from_album(conn, album_id, asset_keys);
  });
}

std::expected<std::optional<browse::ItemDetails>, ApiError> ServerState::item_details(
    std::string_view asset_key) const {
  return with_store(
      *this, [&](store::Store& store) { return browse::item_details(store.conn(), asset_key); });
}

std::expected<browse::TimelinePage, ApiError> ServerState::timeline(
    std::int64_t after_seq, std::optional<std::uint64_t> limit) const {
  // The limit is handed on as given, with no bound or default applied here.
  return with_store(
      *this, [&](store::Store& store) { return browse::timeline(store.conn(), after_seq, limit); });
}

std::expected<pc_previews::StatusCounts, ApiError> ServerState::pc_preview_counts() const {
  return with_store(*this, [](store::Store& store) -> ApiResult<pc_previews::StatusCounts> {
    // Both numbers come from one reading of the counts, so they belong to the same moment.
    const store::Store::WindowCounts counts = GX_TRY(store.window_counts());
    return pc_previews::StatusCounts{.made = counts.previews_made,
                                     .couldnt = counts.previews_couldnt};
  });
}

std::expected<std::vector<HealthCheck>, ApiError> ServerState::health() const {
  return health::health_report(*this, std::chrono::system_clock::now());
}

namespace health {

ApiResult<std::vector<HealthCheck>> health_report(const ServerState& state, UtcTime now) {
  HealthProbes probes = system_probes();
  // Replaces the relay probe among the system's own with one that looks at this state's
  // connection. The lambda holds a reference to `state`, so the probes must not be kept beyond
  // this call.
  probes.relay = [&state]() -> std::optional<RelayFacts> {
    const auto handle = state.relay ? state.relay->handle() : std::nullopt;
    if (!handle) {
      // No relay cell, or one with no handle, means there are no facts to report. That differs
      // from a started relay that is down, which gives facts with `connected` false.
      return std::nullopt;
    }
    RelayStatus status = relay::relay_status_snapshot(*handle);
    return RelayFacts{.connected = status.state == relay::kStateConnected,
                      .down_since = std::move(status.down_since),
                      .last_error = std::move(status.last_error)};
  };
  // Three arguments pick the overload that takes the probes, so this is not a call to itself.
  return health_report(state, now, probes);
}

}  // namespace health

std::vector<FreeUpProblem> ServerState::free_up_problems() const {
  // The list has its own mutex, separate from the store lock, so it can be read while the library
  // is closed or busy. The returned copy is made before the lock is released.
  std::lock_guard lock(free_up->mutex);
  return free_up->problems;
}

std::expected<std::optional<CopyView>, ApiError> ServerState::extra_copy_status() const {
  return safekeeping::copy_view(*this);
}

std::expected<void, ApiError> ServerState::start_extra_copy(
    const std::filesystem::path& folder) const {
  return safekeeping::start_keeping_extra_copy(*this, folder, std::chrono::system_clock::now());
}

std::expected<void, ApiError> ServerState::stop_extra_copy() const {
  return safekeeping::stop_keeping_extra_copy(*this);
}

std::expected<PutBack, ApiError> ServerState::put_back_from_extra_copy() const {
  return safekeeping::put_back_files(*this, std::chrono::system_clock::now());
}

std::expected<std::optional<RelayStatus>, ApiError> ServerState::relay_status() const {
  // Without a handle the answer is a success holding nullopt, not an error; that is also what
  // remains after a start that failed.
  if (std::optional<RelayHandle> handle = relay->handle()) {
    return relay::relay_status_snapshot(*handle);
  }
  return std::nullopt;
}

void ServerState::withdraw_pairing_code() const {
  if (std::optional<RelayHandle> handle = relay->handle()) {
    relay::withdraw_pairing_code(*handle);
  }
}

std::expected<std::optional<std::string>, ApiError> ServerState::account_email() const {
  // Takes the layout of the opened library and reads the address from there, so it works without a
  // running relay connection.
  return relay::load_account_email(opened_library(*this));
}

std::expected<void, ApiError> start_relay(const ServerState& state,
                                          std::optional<std::string> invite_key,
                                          relay::RelayTiming timing) {
  std::optional<std::string> endpoint = state.relay_endpoint();
  if (!endpoint) {
    return std::unexpected(ApiError::bad_request("no relay address configured"));
  }
  // A second start is refused before it could reach the relay at all.
  if (state.relay->handle()) {
    return std::unexpected(ApiError::conflict("the relay connection was already started"));
  }
  http::Router router = build_router(state);
  layout::LibraryLayout layout = opened_library(state);
  // When the task can't be started GX_TRY leaves here, before the cell is filled, so the failed
  // attempt doesn't make a later start look like a second one.
  RelayHandle handle = GX_TRY(relay::start_relay_task(*state.runtime, std::move(router),
                                                      std::move(layout), *std::move(endpoint),
                                                      std::move(invite_key), std::move(timing)));
  // The check at the top and this fill are separate steps, so two starts at once can both pass the
  // first. The cell takes one handle, and the start that finds it filled gets the same conflict
  // answer.
  if (!state.relay->fill(std::move(handle))) {
    return std::unexpected(ApiError::conflict("the relay connection was already started"));
  }
  return {};
}

bool stop_relay(const ServerState& state, std::chrono::steady_clock::time_point deadline) {
  const std::optional<RelayHandle> handle = state.relay->handle();
  if (!handle) {
    return true;
  }
  // The request to stop has to come before the wait, or a healthy connection would simply use up
  // the time until the deadline. Nothing here empties the cell, so the handle stays readable
  // afterwards.
  relay::stop_relay_task(*handle);
  return relay::wait_for_relay_task(*handle, deadline);
}

}  // namespace glimmerbox_core::server
