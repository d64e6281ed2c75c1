// The check of a complete upload: its beginning under the lock, the hashing without it, and the
// recording of the result.

#include "core/src/server/store/verification.h"

#include <filesystem>

#include <fmt/core.h>

#include "core/src/hash.h"
#include "core/src/layout.h"
#include "core/src/log.h"
#include "core/src/platform/files.h"
#include "core/src/server/store/assets.h"
#include "core/src/server/store/sql.h"
#include "core/src/server/store/store.h"
#include "core/src/server/store/store_files.h"

namespace glimmerbox_core::server::store {

namespace fs = std::filesystem;

namespace {

std::atomic<BeforeVerifiedHook> before_verified_hook{nullptr};

constexpr std::string_view kLayoutMismatch = "layout_mismatch";
constexpr std::string_view kHashMismatch = "hash_mismatch";
constexpr std::string_view kStagingMissing = "staging_missing";

bool can_examine(const fs::path& path) {
  std::error_code error;
  (void)fs::status(path, error);
  return !error;
}

// Whether the chunk rows tile the sealed size exactly: indexes 0 to C - 1, every chunk of the
// chunk size but the last, which holds the rest.
bool chunks_tile(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& chunks,
                 const Seal& seal) {
  const auto count = seal.chunk_count;
  if (chunks.size() != count) {
    return false;
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto& [index, length] = chunks[i];
    const auto wanted =
        i + 1 == count ? seal.size - seal.chunk_size * (count - 1) : seal.chunk_size;
    if (index != i || length != wanted) {
      return false;
    }
  }
  return true;
}

}  // namespace

ApiResult<std::optional<UploadCheck>> begin_verification_if_complete(Store& store,
                                                                     const Uuid& upload_id) {
  const std::optional<UploadRow> row = GX_TRY(upload_row(store, upload_id));
  if (!row || !row->seal ||
      (row->state != UploadState::Receiving && row->state != UploadState::Sealed)) {
    return std::optional<UploadCheck>{};
  }
  const auto chunks = GX_TRY(received_chunks(store, upload_id));
  // Chunk rows never hold an index at or beyond the sealed count, so equal counts mean that every
  // index is there; begin_verification checks the lengths.
  if (chunks.size() != row->seal->chunk_count) {
    return std::optional<UploadCheck>{};
  }
  return begin_verification(store, upload_id);
}

ApiResult<std::optional<UploadCheck>> begin_verification(Store& store, const Uuid& upload_id) {
  const std::optional<UploadRow> row = GX_TRY(upload_row(store, upload_id));
  if (!row) {
    return std::unexpected(ApiError::unknown_upload());
  }
  if (!row->seal) {
    return std::unexpected(ApiError::internal("begin_verification on an unsealed upload"));
  }
  const Seal seal = *row->seal;
  const auto chunks = GX_TRY(received_chunks(store, upload_id));
  if (!chunks_tile(chunks, seal)) {
    GX_TRY(fail_upload(store, upload_id, kLayoutMismatch,
                       "chunk sizes don't add up to the sealed size"));
    return std::optional<UploadCheck>{};
  }

  // Tested here, however recently the caller tested it: a library that went away hides the
  // staging file, which must not fail the upload. The empty file's write relies on it too.
  GX_TRY(layout::check_library_identity(store.layout()));
  if (seal.chunk_count == 0) {
    GX_TRY(write_chunk_at(store, upload_id, 0, {}));
  }
  const fs::path waiting = GX_TRY(layout::blob_path(store.layout(), seal.sha256));
  UploadCheck check{
      .path = upload_part_path(store, upload_id),
      .sha256 = seal.sha256,
      .upload_id = upload_id,
      .size = seal.size,
      .in_blobs = false,
  };
  if (!can_examine(check.path)) {
    // An earlier check may have moved the file to the blobs folder and stopped before it
    // recorded the blob.
    if (!can_examine(waiting)) {
      GX_TRY(fail_upload(store, upload_id, kStagingMissing, "the staging file is gone"));
      return std::optional<UploadCheck>{};
    }
    check.path = waiting;
    check.in_blobs = true;
  }
  GX_TRY(set_upload_state(store, upload_id, UploadState::Verifying));
  return std::optional<UploadCheck>(std::move(check));
}

ApiResult<void> deduplicate_upload(Store& store, const Uuid& upload_id, std::string_view sha256) {
  GX_TRY(delete_part_file(store, upload_id));
  GX_TRY(set_upload_state(store, upload_id, UploadState::Verified));
  log::info(kLogTarget, "upload deduplicated: file already on the desktop",
            {{"upload_id", uuid_text(upload_id)}, {"sha256", sha256}});
  store_waiting_assets(store, sha256);
  return {};
}

ApiResult<bool> finish_proven_upload(Store& store, const Uuid& upload_id) {
  const std::optional<UploadRow> row = GX_TRY(upload_row(store, upload_id));
  if (!row || !row->seal ||
      (row->state != UploadState::Sealed && row->state != UploadState::Verifying)) {
    return false;
  }
  const Seal& seal = *row->seal;
  const auto chunks = GX_TRY(received_chunks(store, upload_id));
  if (!chunks_tile(chunks, seal)) {
    return false;
  }
  // A library that went away hides the staging file too.
  GX_TRY(layout::check_library_identity(store.layout()));
  std::error_code error;
  if (fs::status(upload_part_path(store, upload_id), error).type() != fs::file_type::not_found) {
    return false;
  }
  const std::optional<sqlite::Statement> blob = GX_TRY(
      sql::query_row(store.conn(), "SELECT size FROM blobs WHERE sha256 = ?1", {seal.sha256}));
  if (!blob || blob->column_int64(0) != static_cast<std::int64_t>(seal.size)) {
    return false;
  }
  GX_TRY(set_upload_state(store, upload_id, UploadState::Verified));
  log::info(kLogTarget, "finished an upload proven before a restart",
            {{"upload_id", uuid_text(upload_id)}, {"sha256", seal.sha256}});
  return true;
}

StagingHash hash_staging_file(const UploadCheck& check, const std::atomic<bool>* stop) {
  std::error_code error;
  const auto size = fs::file_size(check.path, error);
  if (error) {
    return {StagingHash::Unreadable{fmt::format("{}: {}", path_text(check.path), error.message())}};
  }
  if (size != check.size) {
    return {StagingHash::SizeDiffers{size}};
  }
  auto hex = hash::sha256_file_hex(check.path, stop);
  if (!hex) {
    return {StagingHash::Unreadable{hex.error().display()}};
  }
  if (!*hex) {
    return {StagingHash::Unreadable{"stopped: the library was disconnected"}};
  }
  if (**hex != check.sha256) {
    return {StagingHash::HashDiffers{**hex}};
  }
  return {StagingHash::Matches{}};
}

void set_before_verified_hook(BeforeVerifiedHook hook) {
  before_verified_hook.store(hook);
}

CoreResult<bool> move_to_blobs(const Store& store, const fs::path& source,
                               std::string_view sha256) {
  GX_TRY(layout::check_library_identity(store.layout()));
  const fs::path target = GX_TRY(layout::blob_path(store.layout(), sha256));
  if (auto flushed = platform::flush_file(source); !flushed) {
    return std::unexpected(io_error_at(source, flushed.error().error));
  }
  auto moved = platform::move_file(source, target);
  if (moved) {
    return false;
  }
  if (moved.error().moved) {
    // The file waits under its hash: the blob is recorded as if the move had ended well.
    log::warn(kLogTarget, "verified file moved to the waiting files, but finishing the move failed",
              {{"path", target}, {"error", io_error_at(moved.error().path, moved.error().error)}});
    return false;
  }
  if (moved.error().error != std::errc::file_exists) {
    return std::unexpected(io_error_at(target, moved.error().error));
  }
  // The file waiting under that name was never proven here and now (it may be the remains of an
  // interrupted check, or damaged since), while the source was: the source takes its place.
  if (auto replaced = platform::replace_file(source, target); !replaced) {
    return std::unexpected(io_error_at(target, replaced.error().error));
  }
  return true;
}

namespace {

// A mismatching file that lies in the blobs folder is thrown away, unless a blob of that hash is
// recorded: then the name belongs to that blob, and its file stays for it.
void discard_waiting_file(Store& store, const UploadCheck& check) {
  if (!check.in_blobs) {
    return;
  }
  auto recorded = blob_state(store, check.sha256);
  if (!recorded || *recorded) {
    return;
  }
  (void)platform::remove_file(check.path);
}

// Records the proven file as a blob, or, when the library holds it already, deletes the
// staging file; the upload is set verified after this, by the caller.
ApiResult<void> record_blob(Store& store, const UploadCheck& check) {
  const std::optional<BlobState> blob = GX_TRY(blob_state(store, check.sha256));
  if (!blob || *blob == BlobState::Verified) {
    // A recorded blob that still waits may have lost its file or have a damaged one; the fresh,
    // proven copy takes its place.
    if (!check.in_blobs) {
      GX_TRY(move_to_blobs(store, check.path, check.sha256));
    }
    if (!blob) {
      const auto now = now_rfc3339();
      GX_TRY(sql::execute(store.conn(),
                          "INSERT OR IGNORE INTO blobs (sha256, size, state, path,"
                          " verified_at) VALUES (?1, ?2, 'verified', NULL, ?3)",
                          {check.sha256, static_cast<std::int64_t>(check.size), now}));
    }
  } else if (!check.in_blobs) {
    // The blob is in the library already; the library's file is the one kept.
    GX_TRY(delete_part_file(store, check.upload_id));
  }
  return {};
}

}  // namespace

ApiResult<void> verify_upload(Store& store, const UploadCheck& check, const StagingHash& result) {
  const std::optional<UploadRow> row = GX_TRY(upload_row(store, check.upload_id));
  // An upload that maintenance reset meanwhile is left to its next check.
  if (!row || row->state != UploadState::Verifying) {
    return {};
  }
  const auto id = uuid_text(check.upload_id);
  if (const auto* differs = std::get_if<StagingHash::HashDiffers>(&result.value)) {
    discard_waiting_file(store, check);
    const auto message =
        fmt::format("expected sha256 {}, file hashes to {}", check.sha256, differs->sha256);
    log::warn(kLogTarget, "upload failed verification", {{"upload_id", id}, {"message", message}});
    return fail_upload(store, check.upload_id, kHashMismatch, message);
  }
  if (const auto* differs = std::get_if<StagingHash::SizeDiffers>(&result.value)) {
    discard_waiting_file(store, check);
    const auto message = fmt::format("expected {} bytes, file has {}", check.size, differs->size);
    log::warn(kLogTarget, "upload failed verification", {{"upload_id", id}, {"message", message}});
    return fail_upload(store, check.upload_id, kLayoutMismatch, message);
  }
  if (const auto* unreadable = std::get_if<StagingHash::Unreadable>(&result.value)) {
    GX_TRY(set_upload_state(store, check.upload_id, UploadState::Sealed));
    return std::unexpected(ApiError::internal(
        fmt::format("could not read upload for verification: {}", unreadable->message)));
  }

  auto recorded = record_blob(store, check);
  if (recorded) {
    if (const BeforeVerifiedHook hook = before_verified_hook.load(); hook && hook(check)) {
      return std::unexpected(ApiError::internal("stopped before the upload was set verified"));
    }
    recorded = set_upload_state(store, check.upload_id, UploadState::Verified);
  }
  if (!recorded) {
    (void)set_upload_state(store, check.upload_id, UploadState::Sealed);
    return recorded;
  }
  log::info(kLogTarget, "upload verified", {{"upload_id", id}, {"sha256", check.sha256}});
  store_waiting_assets(store, check.sha256);
  return {};
}

}  // namespace glimmerbox_core::server::store
