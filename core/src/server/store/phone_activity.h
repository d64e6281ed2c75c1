#pragma once
// Phones as the window sees them: the name it shows for a phone, and whether phones are uploading.
//
// Everything here requires the store lock. rename_device opens no transaction: it runs inside
// the caller's, which rolls back on failure, so the rename and the renumbering of the phone's
// items land together or not at all. The two reads need no transaction.
//
// Cut-offs are RFC 3339 texts in the index's own form (now_rfc3339): uploads' updated_at times
// are compared with them as texts. Text order differs from time order only inside one second (a
// fraction sorts before "Z"), which windows of minutes can afford.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/json.h"
#include "core/src/server/common/api_error.h"
#include "core/src/sqlite.h"

namespace glimmerbox_core::server::browse {

// One phone's unfinished uploads.
struct ActiveUpload {
  std::string device_id;
  // Uploads receiving, sealed or verifying that changed after the cut-off.
  std::int64_t uploads = 0;
  bool operator==(const ActiveUpload&) const = default;
};

// {"device_id", "uploads"}
[[nodiscard]] json::OrderedJson to_json(const ActiveUpload& upload);

// Sets the name the window shows for the phone (trimmed), or clears it when the name is absent
// or only white space, so that the phone's own name shows again. Every stored item of the phone
// gets a new change number, in its old order, so that phones and the window see the new name.
// An id that no phone row has is not_found "no such phone"; a name that fails the name rule is
// bad_request, and nothing is written.
[[nodiscard]] ApiResult<void> rename_device(sqlite::Connection& conn, std::string_view device_id,
                                            std::optional<std::string_view> name);

// Per phone, its uploads still under way that changed after the cut-off, most uploads first
// (equal counts by device id). Phones without any are not listed.
[[nodiscard]] ApiResult<std::vector<ActiveUpload>> active_uploads(sqlite::Connection& conn,
                                                                  std::string_view cutoff);

// Whether any upload, in any state (verified and failed too), changed after the cut-off.
[[nodiscard]] ApiResult<bool> any_upload_since(sqlite::Connection& conn, std::string_view cutoff);

}  // namespace glimmerbox_core::server::browse
