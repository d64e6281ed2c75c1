/*
 * Turns the server state's results into the window's answers. The functions pass their arguments
 * on and give the result to the helper that fits its type: written for one record or no value,
 * written_list for a vector of records, written_value for what the JSON type takes as it is. In
 * all of them a failure becomes its message alone. item_details unpacks its own result, because a
 * successful lookup can still have found nothing.
 */
#include "desktop/src/library_view.h"

#include <type_traits>

#include "core/src/json.h"
#include "core/src/server/store/browse.h"
#include "core/src/server/store/removal.h"

namespace glimmerbox_desktop::library_view {

namespace json = glimmerbox_core::json;
using glimmerbox_core::server::ApiError;

namespace {

// The answer of a success that has no record to give: still JSON text, not an empty string.
constexpr std::string_view kNull = "null";

std::string text_of(const json::OrderedJson& value) {
  return json::dump_compact(value);
}

// The record's JSON text by its writer, or the error's message.
template <typename T>
Answer written(std::expected<T, ApiError> result) {
  if (!result) {
    return std::unexpected(result.error().message());
  }
  // Chosen at compile time, because a void result has no value to pass to to_json and the other
  // branch wouldn't compile for it.
  if constexpr (std::is_same_v<T, void>) {
    return std::string(kNull);
  } else {
    return text_of(json::OrderedJson(to_json(*result)));
  }
}

// A list of records, each by its writer.
template <typename T>
Answer written_list(std::expected<std::vector<T>, ApiError> result) {
  if (!result) {
    return std::unexpected(result.error().message());
  }
  // Starts as an array, so that no records give [] and not null.
  json::OrderedJson list = json::OrderedJson::array();
  for (const T& record : *result) {
    list.push_back(to_json(record));
  }
  return text_of(list);
}

// A plain value (a count, a text) as JSON.
template <typename T>
Answer written_value(std::expected<T, ApiError> result) {
  if (!result) {
    return std::unexpected(result.error().message());
  }
  // A count of 3 becomes 3, and a text a1 becomes "a1" with its quotes.
  return text_of(json::OrderedJson(*result));
}

}  // namespace

Answer timeline(const ServerState& state, std::int64_t since, std::optional<std::uint64_t> limit) {
  return written(state.timeline(since, limit));
}

Answer item_details(const ServerState& state, std::string_view asset_key) {
  auto details = state.item_details(asset_key);
  if (!details) {
    return std::unexpected(details.error().message());
  }
  // The outer expected says whether the lookup worked, the optional inside it whether an item was
  // found; hence the two stars below.
  if (!*details) {
    return std::string(kNull);
  }
  return text_of(to_json(**details));
}

Answer rename_device(const ServerState& state, const glimmerbox_core::Uuid& device_id,
                     std::optional<std::string> name) {
  return written(state.rename_device(device_id, std::move(name)));
}

Answer albums(const ServerState& state) {
  return written_list(state.albums());
}

Answer album_items(const ServerState& state, std::string_view album_id) {
  // Not written_list: the result goes to the JSON type whole, without a to_json call for each
  // element.
  return written_value(state.album_items(album_id));
}

Answer create_album(const ServerState& state, std::string_view name) {
  return written_value(state.create_album(name));
}

Answer rename_album(const ServerState& state, std::string_view album_id, std::string_view name) {
  return written(state.rename_album(album_id, name));
}

Answer delete_album(const ServerState& state, std::string_view album_id) {
  return written(state.delete_album(album_id));
}

Answer set_album_cover(const ServerState& state, std::string_view album_id,
                       const std::optional<std::string>& asset_key) {
  // The view points into the caller's string, which outlives the call, so the key isn't copied. No
  // key is passed on as none.
  return written(state.set_album_cover(
      album_id, asset_key ? std::optional<std::string_view>(*asset_key) : std::nullopt));
}

Answer add_to_album(const ServerState& state, std::string_view album_id,
                    const std::vector<std::string>& asset_keys) {
  return written_value(state.add_to_album(album_id, asset_keys));
}

Answer remove_from_album(const ServerState& state, std::string_view album_id,
                         const std::vector<std::string>& asset_keys) {
  return written_value(state.remove_from_album(album_id, asset_keys));
}

Answer remove_items(const ServerState& state, std::vector<std::string> asset_keys) {
  // The keys were taken by value, so they can be moved on; a caller that still needs its list
  // passes a copy.
  return written(state.remove_items(std::move(asset_keys)));
}

Answer recently_removed(const ServerState& state) {
  return written_list(state.recently_removed());
}

Answer restore_items(const ServerState& state, std::vector<std::string> asset_keys) {
  return written_value(state.restore_items(std::move(asset_keys)));
}

Answer delete_removed_now(const ServerState& state, std::vector<std::string> asset_keys) {
  return written(state.delete_removed_now(std::move(asset_keys)));
}

}  // namespace glimmerbox_desktop::library_view
