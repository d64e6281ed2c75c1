#pragma once
// The window's library view on the served library: the timeline by change number, an item's
// details, a phone's name on this PC, albums and their edits, and Recently removed. Each call is
// exactly one desktop-facing operation of the server state, answered as the compact JSON text of
// its record or as the operation's message text alone (code, status and retry advice are the
// phone API's business). Blocking: each takes the store lock; run on the blocking pool.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/server/state.h"
#include "core/src/uuid.h"

namespace glimmerbox_desktop::library_view {

using glimmerbox_core::server::ServerState;

// The JSON text of the answer, or the failure's display text.
using Answer = std::expected<std::string, std::string>;

// A phone id from the window that isn't a UUID in any usual form.
inline constexpr std::string_view kNotAPhoneId = "not a phone ID";

[[nodiscard]] Answer timeline(const ServerState& state, std::int64_t since,
                              std::optional<std::uint64_t> limit = std::nullopt);
// null when no stored item has the key, whatever its form.
[[nodiscard]] Answer item_details(const ServerState& state, std::string_view asset_key);
// null; a name that is none or blank clears the name chosen on this PC.
[[nodiscard]] Answer rename_device(const ServerState& state, const glimmerbox_core::Uuid& device_id,
                                   std::optional<std::string> name);

[[nodiscard]] Answer albums(const ServerState& state);
[[nodiscard]] Answer album_items(const ServerState& state, std::string_view album_id);
// The new album's id as a JSON string.
[[nodiscard]] Answer create_album(const ServerState& state, std::string_view name);
[[nodiscard]] Answer rename_album(const ServerState& state, std::string_view album_id,
                                  std::string_view name);
[[nodiscard]] Answer delete_album(const ServerState& state, std::string_view album_id);
[[nodiscard]] Answer set_album_cover(const ServerState& state, std::string_view album_id,
                                     const std::optional<std::string>& asset_key);
[[nodiscard]] Answer add_to_album(const ServerState& state, std::string_view album_id,
                                  const std::vector<std::string>& asset_keys);
[[nodiscard]] Answer remove_from_album(const ServerState& state, std::string_view album_id,
                                       const std::vector<std::string>& asset_keys);

[[nodiscard]] Answer remove_items(const ServerState& state, std::vector<std::string> asset_keys);
[[nodiscard]] Answer recently_removed(const ServerState& state);
[[nodiscard]] Answer restore_items(const ServerState& state, std::vector<std::string> asset_keys);
[[nodiscard]] Answer delete_removed_now(const ServerState& state,
                                        std::vector<std::string> asset_keys);

}  // namespace glimmerbox_desktop::library_view
