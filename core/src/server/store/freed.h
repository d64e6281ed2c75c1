#pragma once
// Items that phones free: before a phone deletes its copies it has the desktop verify them (the
// index side of that is here: what an item holds to be read again), then it reports them freed,
// and the library holds the only copy. Every function requires the store lock.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/src/server/common/api_error.h"
#include "core/src/sqlite.h"
#include "core/src/uuid.h"

namespace glimmerbox_core::server::store {

class Store;

// At most this many keys per freed request.
inline constexpr std::size_t kMaxFreedKeys = 500;

// The sum, over the list (a key listed twice counts twice), of the file sizes of the items that
// are this phone's and stored; other keys add nothing.
[[nodiscard]] ApiResult<std::uint64_t> items_total_bytes(
    Store& store, const Uuid& device_id, const std::vector<std::string>& asset_keys);

// One file of an item to verify, as the index records it.
struct FileToVerify {
  std::string sha256;
  std::string role;
  std::int64_t size = 0;
  std::string filename;
  // Library-relative; none when no stored file has that hash.
  std::optional<std::string> path;
  bool operator==(const FileToVerify&) const = default;
};

// What the index says of an item a phone wants to free.
struct ItemToVerify {
  enum class Eligibility { files, unknown, not_stored, no_derived };
  Eligibility eligibility = Eligibility::unknown;
  // With `files`: in the order the files were added.
  std::vector<FileToVerify> files;
  bool operator==(const ItemToVerify&) const = default;
};

// `unknown` for a key not in the index or another phone's item, `not_stored` for an item not
// stored, `no_derived` for one without both its thumbnail and its preview, else its files.
[[nodiscard]] ApiResult<ItemToVerify> item_to_verify(Store& store, const Uuid& device_id,
                                                     const std::string& asset_key);

// Marks this phone's stored items freed, in one transaction after the library's identity check;
// each item freed now takes its own change number. Counts the entries (duplicates too) whose item
// is this phone's, stored and freed afterwards. More than kMaxFreedKeys keys: bad_request.
[[nodiscard]] ApiResult<std::uint64_t> mark_freed(Store& store, const Uuid& device_id,
                                                  const std::vector<std::string>& asset_keys);

}  // namespace glimmerbox_core::server::store

namespace glimmerbox_core::server::health {

// How many stored items a phone has freed, all phones together.
[[nodiscard]] ApiResult<std::uint64_t> freed_asset_count(sqlite::Connection& conn);

}  // namespace glimmerbox_core::server::health
