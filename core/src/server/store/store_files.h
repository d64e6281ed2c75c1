#pragma once
// Placing an item's files: every verified file of the item moves from incoming/blobs into the
// library, and once all of them are there the item is stored with a new change number, so that
// phones and the window see it. A phone's folder at the library top is chosen here, once.
//
// Everything here requires the store lock.

#include <filesystem>
#include <string_view>

#include "core/src/server/common/api_error.h"
#include "core/src/server/store/assets.h"

namespace glimmerbox_core::server::store {

class Store;

// The item's state after the call: pending (a file hasn't arrived), stored or removed. Files
// moved before a failure stay where they are, and the item stays pending for the next try.
[[nodiscard]] ApiResult<AssetState> store_asset_files(Store& store, std::string_view asset_key);

// The folder (relative to the root) that takes the files of an item of this phone dated
// `dated_folder`: below the phone's own folder when the library keeps one per phone.
[[nodiscard]] ApiResult<std::filesystem::path> phone_folder_for(
    Store& store, std::string_view device_id, const std::filesystem::path& dated_folder);

// Stores every pending item that uses the blob that has just become available. Failures are
// logged; maintenance tries every pending item again.
void store_waiting_assets(Store& store, std::string_view sha256);

// Gives the phone's own item back the files that the recovery after an index restore had filed
// under recovered items; a recovered item left without files is dropped.
[[nodiscard]] ApiResult<void> hand_back_recovered_files(Store& store, std::string_view asset_key);

}  // namespace glimmerbox_core::server::store
