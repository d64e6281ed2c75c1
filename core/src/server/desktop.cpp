// The desktop's operations on the served library: one store call under the store lock, or an
// edit in one transaction.

#include "core/src/server/desktop.h"

#include <chrono>

#include "core/src/rfc3339.h"
#include "core/src/server/extra_copy.h"
#include "core/src/server/handlers.h"
#include "core/src/server/store/browse.h"
#include "core/src/server/store/freed.h"
#include "core/src/server/store/maintenance.h"
#include "core/src/server/store/phone_activity.h"
#include "core/src/server/store/removal.h"

namespace glimmerbox_core::server {

namespace {

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

}  // namespace

std::expected<std::string, ApiError> ServerState::create_code_pairing_token(
    std::optional<Uuid> replaces_device_id, std::optional<std::string> name) const {
  return handlers::with_store(*this, [&](store::Store& store) {
    return store.create_pairing_token(replaces_device_id, /*by_code=*/true, view_of(name),
                                      std::chrono::system_clock::now());
  });
}

std::expected<bool, ApiError> ServerState::cancel_pairing_token(std::string_view token) const {
  return handlers::with_store(*this, [&](store::Store& store) {
    return store.extend_pairing_token(token, std::chrono::system_clock::now());
  });
}

std::expected<std::optional<PairedPhone>, ApiError> ServerState::pairing_status(
    std::string_view token) const {
  return handlers::with_store(
      *this, [&](store::Store& store) -> std::expected<std::optional<PairedPhone>, ApiError> {
        auto device = store.find_pairing_token(token);
        if (!device) {
          return std::unexpected(std::move(device).error());
        }
        if (!*device) {
          return std::nullopt;
        }
        auto name = store.device_display_name(**device);
        if (!name) {
          return std::unexpected(std::move(name).error());
        }
        return PairedPhone{**device, *std::move(name)};
      });
}

std::expected<bool, ApiError> ServerState::revoke_device(const Uuid& device_id) const {
  return handlers::with_store(*this, [&](store::Store& store) {
    auto changed = store.remove_device(device_id);
    if (changed) {
      reload_devices(*this, store);
    }
    return changed;
  });
}

std::expected<std::vector<store::DeviceRow>, ApiError> ServerState::devices() const {
  return handlers::with_store(*this, [](store::Store& store) { return store.list_devices(); });
}

std::expected<void, ApiError> ServerState::rename_device(const Uuid& device_id,
                                                         std::optional<std::string> name) const {
  const std::string id = uuid_text(device_id);
  return edit_in_transaction(*this, [&](sqlite::Connection& conn) {
    return browse::rename_device(conn, id, view_of(name));
  });
}

std::expected<std::vector<browse::ActiveUpload>, ApiError> ServerState::active_uploads() const {
  const std::optional<std::string> cutoff =
      format_rfc3339(UtcTime(std::chrono::system_clock::now()) - kActiveUploadWindow);
  if (!cutoff) {
    return std::unexpected(ApiError::internal("formatting a time: the year is out of range"));
  }
  return handlers::with_store(
      *this, [&](store::Store& store) { return browse::active_uploads(store.conn(), *cutoff); });
}

std::expected<index_backup::BackupFile, ApiError> ServerState::back_up_index_now() const {
  return handlers::with_store(*this,
                              [](store::Store& store) { return store::back_up_index_now(store); });
}

std::expected<store::IndexBackupStatus, ApiError> ServerState::index_backups() const {
  return handlers::with_store(
      *this, [](store::Store& store) { return store::index_backup_status(store); });
}

std::expected<std::optional<std::filesystem::path>, ApiError> ServerState::item_file(
    std::string_view asset_key, std::uint64_t n) const {
  return handlers::with_store(
      *this, [&](store::Store& store) { return browse::item_file(store, asset_key, n); });
}

std::expected<std::optional<std::filesystem::path>, ApiError> ServerState::derived_file(
    std::string_view asset_key, bool preview) const {
  return handlers::with_store(*this, [&](store::Store& store) {
    return browse::derived_path(store, asset_key, preview ? "preview" : "thumb");
  });
}

std::expected<removal::ItemsChanged, ApiError> ServerState::remove_items(
    std::vector<std::string> asset_keys) const {
  return handlers::with_store(*this, [&](store::Store& store) {
    return removal::remove_items(store, asset_keys, std::chrono::system_clock::now());
  });
}

std::expected<removal::ItemsChanged, ApiError> ServerState::restore_items(
    std::vector<std::string> asset_keys) const {
  return handlers::with_store(
      *this, [&](store::Store& store) { return removal::restore_items(store, asset_keys); });
}

std::expected<removal::ItemsChanged, ApiError> ServerState::delete_removed_now(
    std::vector<std::string> asset_keys) const {
  return handlers::with_store(*this, [&](store::Store& store) {
    return removal::delete_removed_now(store, asset_keys, std::chrono::system_clock::now());
  });
}

std::expected<std::vector<removal::RemovedItem>, ApiError> ServerState::recently_removed() const {
  return handlers::with_store(*this,
                              [](store::Store& store) { return removal::recently_removed(store); });
}

std::expected<std::optional<std::filesystem::path>, ApiError> ServerState::removed_item_thumb(
    std::string_view asset_key) const {
  return handlers::with_store(
      *this, [&](store::Store& store) { return removal::removed_thumb_path(store, asset_key); });
}

std::expected<std::int64_t, ApiError> ServerState::library_seq() const {
  return handlers::with_store(*this,
                              [](store::Store& store) { return browse::current_seq(store); });
}

std::expected<std::uint64_t, ApiError> ServerState::freed_item_count() const {
  return handlers::with_store(
      *this, [](store::Store& store) { return health::freed_asset_count(store.conn()); });
}

void ServerState::eject_extra_copy() const {
  extra_copy->ejected = true;
  safekeeping::set_copy_state(*extra_copy, "ejected", std::nullopt);
}

void ServerState::extra_copy_now() const {
  extra_copy->ejected = false;
  extra_copy->copy_now = true;
}

std::expected<std::string, RelayRequestError> ServerState::require_relay() const {
  if (std::optional<std::string> endpoint = relay_endpoint()) {
    return *std::move(endpoint);
  }
  return std::unexpected(RelayRequestError{"unreachable", "this desktop isn't using the relay"});
}

}  // namespace glimmerbox_core::server
