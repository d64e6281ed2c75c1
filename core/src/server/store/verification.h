#pragma once
// The check of a complete upload, in three steps so that hashing a large file never holds the
// store lock: begin_verification (under the lock) sets the upload verifying and names the file;
// hash_staging_file (without the lock, touching no database) measures and hashes it;
// verify_upload (under the lock again) records the result. Only a file whose hash was proven
// becomes a verified blob, waiting in incoming/blobs/{sha256} until its items place it.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/src/error.h"
#include "core/src/server/common/api_error.h"
#include "core/src/server/store/uploads.h"

namespace glimmerbox_core::server::store {

class Store;

struct StagingHash {
  struct Matches {
    bool operator==(const Matches&) const = default;
  };
  struct HashDiffers {
    std::string sha256;
    bool operator==(const HashDiffers&) const = default;
  };
  struct SizeDiffers {
    std::uint64_t size;
    bool operator==(const SizeDiffers&) const = default;
  };
  // Can't be measured or read, or the hashing was stopped.
  struct Unreadable {
    std::string message;
    bool operator==(const Unreadable&) const = default;
  };
  std::variant<Matches, HashDiffers, SizeDiffers, Unreadable> value;
  bool operator==(const StagingHash&) const = default;
};

// Requires the store lock. When the upload is sealed, in state receiving or sealed, and has all
// its chunks, what begin_verification gives; else nothing.
[[nodiscard]] ApiResult<std::optional<UploadCheck>> begin_verification_if_complete(
    Store& store, const Uuid& upload_id);

// Requires the store lock. Checks that the chunk rows tile the sealed size, finds the file to
// hash and sets the upload verifying. Nothing when the upload was finished on the spot (failed).
// Bytes a phone sent are always hashed, even when a blob of the sealed hash exists already: a
// wrong claim must not be answered as a stored file.
[[nodiscard]] ApiResult<std::optional<UploadCheck>> begin_verification(Store& store,
                                                                       const Uuid& upload_id);

// Requires the store lock. Finishes an upload whose file the desktop holds already and this phone
// has sent before: staging file deleted, upload verified, the items waiting for it stored.
[[nodiscard]] ApiResult<void> deduplicate_upload(Store& store, const Uuid& upload_id,
                                                 std::string_view sha256);

// Without the store lock. `stop` is read before every piece of the file.
[[nodiscard]] StagingHash hash_staging_file(const UploadCheck& check,
                                            const std::atomic<bool>* stop);

// Requires the store lock. An error means the check didn't finish; the upload is then back in
// state sealed for a later check (unless failing it after a mismatch failed: then it stays
// verifying until the next start).
[[nodiscard]] ApiResult<void> verify_upload(Store& store, const UploadCheck& check,
                                            const StagingHash& result);

// Requires the store lock and that no check of the upload runs (the first pass after a restart).
// Finishes as verified an upload that a stop cut off after its file was proven and before it was
// set verified: sealed or verifying, its chunk rows tiling the sealed size, its staging file gone,
// and a blob of its sealed hash and size recorded (waiting or stored). Its check recorded that
// blob (or, for a file held already, deleted the staging file) only once the hash had matched,
// so the upload's bytes are not asked for again. True when the upload was finished.
[[nodiscard]] ApiResult<bool> finish_proven_upload(Store& store, const Uuid& upload_id);

// For tests only: called by verify_upload once the proven file is recorded as a blob (or, for a
// file held already, the staging file deleted) and before the upload is set verified. A hook
// that answers true stops verify_upload there with an internal error and nothing undone, as a
// process that dies at that point leaves it. None unless a test installs one; installing none
// removes it.
using BeforeVerifiedHook = bool (*)(const UploadCheck& check);
void set_before_verified_hook(BeforeVerifiedHook hook);

// Moves a proven file to incoming/blobs/{sha256}; true when a waiting file of that name was
// there already. That older file may be damaged or be an earlier interrupted copy, while the
// source has just been proven: the source takes its place. A move that happened although a
// step after it failed counts as made, with a WARN.
[[nodiscard]] CoreResult<bool> move_to_blobs(const Store& store,
                                             const std::filesystem::path& source,
                                             std::string_view sha256);

}  // namespace glimmerbox_core::server::store
