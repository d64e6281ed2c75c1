#pragma once
// Upload intake: a phone sends a file as numbered chunks of a fixed chunk size into a staging
// file on the library drive, and a seal that fixes its size, chunk size, chunk count and SHA-256.
// Whichever comes first, a chunk or the seal, creates the upload. Once it is sealed and every
// chunk is there, the upload is handed to its check (verification.h), which hashes the staging
// file outside the store lock.
//
// Every function here requires the store lock, except StagingFile's, which a chunk's writer uses
// outside it. A chunk's bytes are flushed to disk before its row is written, so a crash loses at
// most the chunk in flight.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/error.h"
#include "core/src/json.h"
#include "core/src/platform/files.h"
#include "core/src/server/common/api_error.h"
#include "core/src/uuid.h"

namespace glimmerbox_core::server::store {

class Store;

// Kept free on the library drive beyond what a chunk adds to its staging file.
inline constexpr std::uint64_t kFreeSpaceMargin = 1024ull * 1024 * 1024;

enum class UploadState { Receiving, Sealed, Verifying, Verified, Failed };

// "receiving", "sealed", "verifying", "verified", "failed".
[[nodiscard]] std::string_view upload_state_word(UploadState state);
[[nodiscard]] std::optional<UploadState> upload_state_from_text(std::string_view text);

struct Seal {
  std::uint64_t size = 0;
  std::uint64_t chunk_size = 0;
  std::uint64_t chunk_count = 0;
  std::string sha256;
  bool operator==(const Seal&) const = default;
  // All four members required; the values are checked by seal_upload.
  static json::Read<Seal> from_json(const json::Json& value);
};

struct UploadFailure {
  std::string code;
  std::string message;
  bool operator==(const UploadFailure&) const = default;
};

struct UploadRow {
  Uuid device_id{};
  std::uint64_t chunk_size = 0;
  UploadState state = UploadState::Receiving;
  std::optional<Seal> seal;
  std::optional<UploadFailure> failure;
};

// A list of chunk indexes as [first, last] pairs, both ends included, ascending, never touching.
using ChunkRanges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

struct ChunkAnswer {
  Uuid upload_id{};
  UploadState state = UploadState::Receiving;
  std::uint64_t chunks_received = 0;
  bool operator==(const ChunkAnswer&) const = default;
};

struct SealAnswer {
  Uuid upload_id{};
  UploadState state = UploadState::Receiving;
  ChunkRanges missing_chunks;
  bool operator==(const SealAnswer&) const = default;
};

struct UploadStatusAnswer {
  Uuid upload_id{};
  UploadState state = UploadState::Receiving;
  std::uint64_t chunk_size = 0;
  ChunkRanges received;
  std::optional<Seal> seal;
  std::optional<std::string> sha256;  // the sealed hash, in state verified only
  std::optional<UploadFailure> failure;
};

// The answers as phones read them, members in this order: {upload_id, state, chunks_received},
// {upload_id, state, missing_chunks}, {upload_id, state, chunk_size, received, seal, sha256,
// failure} with a seal as {size, chunk_size, chunk_count, sha256} and a failure as
// {code, message}.
[[nodiscard]] json::OrderedJson to_json(const ChunkAnswer& answer);
[[nodiscard]] json::OrderedJson to_json(const SealAnswer& answer);
[[nodiscard]] json::OrderedJson to_json(const UploadStatusAnswer& answer);

// The work item of one check: the file to hash without the store lock.
struct UploadCheck {
  std::filesystem::path path;  // the staging file, or the waiting blob file (in_blobs)
  std::string sha256;          // the sealed hash
  Uuid upload_id{};
  std::uint64_t size = 0;  // the sealed size
  bool in_blobs = false;
  bool operator==(const UploadCheck&) const = default;
};

// When a check is returned the upload is now verifying, and the caller must start its check.
template <typename Answer>
struct WithCheck {
  Answer answer;
  std::optional<UploadCheck> check;
};

// ---- What the phone's chunk, seal and status requests call ----

// `chunk_size` is the upload's chunk size as the request states it, not this chunk's length;
// `sha256` is the chunk's hash, computed by the caller before it took the lock.
[[nodiscard]] ApiResult<WithCheck<ChunkAnswer>> receive_chunk(
    Store& store, const Uuid& device_id, const Uuid& upload_id, std::uint64_t index,
    std::uint64_t chunk_size, std::string_view sha256, std::span<const std::uint8_t> bytes);
// receive_chunk in two steps, for a caller that receives the chunk's bytes while it doesn't hold
// the store lock: start_chunk before a byte is taken, finish_chunk once the bytes are known good
// and, for Write, on disk and flushed. The caller keeps every other request for the same upload
// and index out between the two.
struct ChunkStart {
  // Write: write the bytes at `offset` of the staging file. Compare: a row for this index is held
  // already; write nothing, finish_chunk compares the hashes. Acknowledge: the upload is verifying
  // or verified; write nothing.
  enum class Kind { Write, Compare, Acknowledge };
  Kind kind = Kind::Write;
  std::uint64_t offset = 0;
};
// Every check of receive_chunk that needs no hash, in its order; for Write also the free space
// and the upload's row, made when it has none.
[[nodiscard]] ApiResult<ChunkStart> start_chunk(Store& store, const Uuid& device_id,
                                                const Uuid& upload_id, std::uint64_t index,
                                                std::uint64_t chunk_size, std::uint64_t length);
// The upload is checked again (it may have changed meanwhile), then a repeat is compared, or the
// chunk's row written (only when `written`: its bytes are flushed) and the upload's check begun
// when it is complete.
[[nodiscard]] ApiResult<WithCheck<ChunkAnswer>> finish_chunk(
    Store& store, const Uuid& device_id, const Uuid& upload_id, std::uint64_t index,
    std::uint64_t chunk_size, std::string_view sha256, std::uint64_t length, bool written);
[[nodiscard]] ApiResult<WithCheck<SealAnswer>> seal_upload(Store& store, const Uuid& device_id,
                                                           const Uuid& upload_id, const Seal& seal);
// Another phone's upload answers exactly as one never seen.
[[nodiscard]] ApiResult<UploadStatusAnswer> upload_status(Store& store, const Uuid& device_id,
                                                          const Uuid& upload_id);

// ---- Rows, shared with the check and with maintenance ----

[[nodiscard]] ApiResult<std::optional<UploadRow>> upload_row(Store& store, const Uuid& upload_id);
// (chunk_index, length) ordered by index.
[[nodiscard]] ApiResult<std::vector<std::pair<std::uint64_t, std::uint64_t>>> received_chunks(
    Store& store, const Uuid& upload_id);
// (sha256, length) of one chunk row.
[[nodiscard]] ApiResult<std::optional<std::pair<std::string, std::uint64_t>>> stored_chunk(
    Store& store, const Uuid& upload_id, std::uint64_t index);
// Only for sealed, verifying and verified.
[[nodiscard]] ApiResult<void> set_upload_state(Store& store, const Uuid& upload_id,
                                               UploadState state);
// Deletes the staging file first; when that fails the row stays as it was.
[[nodiscard]] ApiResult<void> fail_upload(Store& store, const Uuid& upload_id,
                                          std::string_view code, std::string_view message);
[[nodiscard]] ApiResult<void> check_upload_owner(const UploadRow& row, const Uuid& device_id,
                                                 std::uint64_t chunk_size);
[[nodiscard]] ApiResult<ChunkAnswer> chunk_progress(Store& store, const Uuid& upload_id);
[[nodiscard]] ApiResult<SealAnswer> seal_progress(Store& store, const Uuid& upload_id);
// Whether this phone already has the file: a verified upload of it, or a resource of one of its
// items with that hash.
[[nodiscard]] ApiResult<bool> phone_has_file(Store& store, const Uuid& device_id,
                                             std::string_view sha256);
[[nodiscard]] ApiError upload_failed_error(const UploadRow& row);

// The chunk ranges missing from a seal of `chunk_count` chunks, and the ranges received.
[[nodiscard]] ChunkRanges missing_ranges(std::span<const std::uint64_t> received,
                                         std::uint64_t chunk_count);
[[nodiscard]] ChunkRanges received_ranges(std::span<const std::uint64_t> received);

// ---- The staging file ----

[[nodiscard]] std::filesystem::path upload_part_path(const Store& store, const Uuid& upload_id);
// Writes the bytes at the offset (creating the file, never truncating it) and flushes them.
// Requires that the caller has just checked the library's identity: the write doesn't again.
[[nodiscard]] CoreResult<void> write_chunk_at(const Store& store, const Uuid& upload_id,
                                              std::uint64_t offset,
                                              std::span<const std::uint8_t> bytes);
// A staging file written piece by piece outside the store lock: the pieces reach the disk
// together at flush. Opening creates the file when missing (its name flushed), never truncating.
class StagingFile {
 public:
  [[nodiscard]] static CoreResult<StagingFile> open(std::filesystem::path path);

  [[nodiscard]] CoreResult<void> write_at(std::uint64_t offset,
                                          std::span<const std::uint8_t> bytes) const;
  // Every byte written so far is on the disk once this returns.
  [[nodiscard]] CoreResult<void> flush() const;

 private:
  explicit StagingFile(platform::WritableFile file) : file_(std::move(file)) {}
  platform::WritableFile file_;
};

// A file that is already gone is no error.
[[nodiscard]] CoreResult<void> delete_part_file(const Store& store, const Uuid& upload_id);

// How much a write of `length` bytes at `offset` grows a file of `current_size` bytes. A chunk
// far beyond the end grows the file by the whole gap where the file system keeps no holes.
[[nodiscard]] std::uint64_t staging_growth(std::uint64_t current_size, std::uint64_t offset,
                                           std::uint64_t length);
// NoSpace unless `need` plus the margin fits into `available` (equality passes).
[[nodiscard]] CoreResult<void> free_space_suffices(std::uint64_t need, std::uint64_t available);
// The same against the library drive's free space now.
[[nodiscard]] CoreResult<void> check_free_space(const Store& store, std::uint64_t need);

}  // namespace glimmerbox_core::server::store
