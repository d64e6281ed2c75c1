// Upload intake: chunks, the seal, the upload's rows and its staging file.

#include "core/src/server/store/uploads.h"

#include <array>
#include <filesystem>
#include <limits>

#include <fmt/core.h>

#include "core/src/layout.h"
#include "core/src/platform/drives.h"
#include "core/src/platform/files.h"
#include "core/src/rfc3339.h"
#include "core/src/server/store/assets.h"
#include "core/src/server/store/sql.h"
#include "core/src/server/store/store.h"
#include "core/src/server/store/verification.h"

namespace glimmerbox_core::server::store {

namespace fs = std::filesystem;

namespace {

// The order must be that of UploadState: upload_state_word uses the enum's value as the position
// here, and upload_state_from_text casts the position back. The words are also stored in the
// index, and the SQL below spells several of them out, so a changed word must change there too.
constexpr std::array<std::string_view, 5> kUploadStateWords = {"receiving", "sealed", "verifying",
                                                               "verified", "failed"};

// Stored as the failure code by check_chunks_within_seal. Later requests for that upload get it in
// front of the message, through upload_failed_error.
constexpr std::string_view kLayoutMismatch = "layout_mismatch";
constexpr std::string_view kChunkBeyondSealMessage = "a chunk lies beyond the sealed chunk count";

// SQLite's integers are signed and 64 bits wide. Values up to 2^63 - 1 come back through as_count
// unchanged.
std::int64_t as_sql(std::uint64_t value) {
  return static_cast<std::int64_t>(value);
}

// The index values that a count or size can hold come back as unsigned.
std::uint64_t as_count(std::int64_t value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// Rounds up without adding to size first, so a huge size can't overflow: 10 bytes in chunks of 4
// give 2 + 1 = 3, and 8 bytes give 2. An empty file has 0 chunks. chunk_size must not be 0, which
// is why check_seal tests it before calling this.
std::uint64_t expected_chunk_count(std::uint64_t size, std::uint64_t chunk_size) {
  return size / chunk_size + (size % chunk_size != 0 ? 1 : 0);
}

// Both limits are themselves allowed. A size below the minimum gets the same kind of error as one
// above the maximum, and the message names both limits.
ApiResult<void> check_chunk_size(const Store& store, std::uint64_t chunk_size) {
  const auto& config = store.config();
  if (chunk_size < config.chunk_size_min || chunk_size > config.chunk_size_max) {
    return std::unexpected(
        ApiError::too_large(fmt::format("chunk size must be between {} and {} bytes",
                                        config.chunk_size_min, config.chunk_size_max)));
  }
  return {};
}

// Keeps the order of its input, which missing_ranges and received_ranges rely on.
std::vector<std::uint64_t> indexes_of(
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& chunks) {
  std::vector<std::uint64_t> indexes;
  indexes.reserve(chunks.size());
  for (const auto& [index, length] : chunks) {
    indexes.push_back(index);
  }
  return indexes;
}

// The staging file's current length; 0 when there is none yet.
std::uint64_t staging_size(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  // Any error reads as 0, not only a missing file. The growth is then counted from nothing, so the
  // free space test asks for more room rather than less.
  return error ? 0 : size;
}

}  // namespace

std::string_view upload_state_word(UploadState state) {
  // at() throws for a value outside the table instead of reading past its end.
  return kUploadStateWords.at(static_cast<std::size_t>(state));
}

// The match is exact. A word that isn't in the table gives nothing, which upload_row turns into an
// internal error instead of assuming some state.
std::optional<UploadState> upload_state_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kUploadStateWords.size(); ++i) {
    if (kUploadStateWords[i] == text) {
      return static_cast<UploadState>(i);
    }
  }
  return std::nullopt;
}

// ---- Rows ----

ApiResult<std::optional<UploadRow>> upload_row(Store& store, const Uuid& upload_id) {
  const auto id = uuid_text(upload_id);
  const std::optional<sqlite::Statement> row =
      GX_TRY(sql::query_row(store.conn(),
                            "SELECT device_id, chunk_size, state, seal_size, seal_chunk_count,"
                            " seal_sha256, failure_code, failure_message"
                            " FROM uploads WHERE upload_id = ?1",
                            {id}));
  // No row isn't an error here, since the callers differ: start_chunk and seal_upload begin a new
  // upload, while the progress and status answers report an unknown one.
  if (!row) {
    return std::optional<UploadRow>{};
  }
  const auto& statement = *row;
  const auto device_text = statement.column_text(0).value_or("");
  const auto device_id = parse_uuid_strict(device_text);
  if (!device_id) {
    return std::unexpected(sql::bad_uuid(device_text));
  }
  const auto state_text = statement.column_text(2).value_or("");
  const auto state = upload_state_from_text(state_text);
  if (!state) {
    return std::unexpected(
        ApiError::internal(fmt::format("bad upload state in index: {}", state_text)));
  }
  UploadRow upload{
      .device_id = *device_id,
      .chunk_size = as_count(statement.column_int64(1)),
      .state = *state,
      .seal = std::nullopt,
      .failure = std::nullopt,
  };
  // A seal counts only when all three of its columns are set. Its chunk size has no column of its
  // own and is the upload's, so a seal read back can be compared whole with one that the phone
  // sends again.
  if (!statement.is_null(3) && !statement.is_null(4) && !statement.is_null(5)) {
    upload.seal = Seal{
        .size = as_count(statement.column_int64(3)),
        .chunk_size = upload.chunk_size,
        .chunk_count = as_count(statement.column_int64(4)),
        .sha256 = statement.column_text(5).value_or(""),
    };
  }
  // The code alone decides whether there is a failure; a missing message becomes an empty one.
  if (auto code = statement.column_text(6)) {
    upload.failure = UploadFailure{*std::move(code), statement.column_text(7).value_or("")};
  }
  return std::optional<UploadRow>(std::move(upload));
}

// Gives pairs of index and length. The ORDER BY is needed: missing_ranges and received_ranges go
// through the indexes once and expect them ascending.
ApiResult<std::vector<std::pair<std::uint64_t, std::uint64_t>>> received_chunks(
    Store& store, const Uuid& upload_id) {
  const auto id = uuid_text(upload_id);
  sqlite::Statement statement = GX_TRY(sql::prepare(
      store.conn(),
      "SELECT chunk_index, length FROM upload_chunks WHERE upload_id = ?1 ORDER BY chunk_index",
      {id}));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> chunks;
  while (GX_TRY(sql::step(statement))) {
    chunks.emplace_back(as_count(statement.column_int64(0)), as_count(statement.column_int64(1)));
  }
  return chunks;
}

// Gives the chunk's hash and length, or nothing when that index hasn't been recorded. Bytes that
// are in the staging file but have no row yet don't count as stored.
ApiResult<std::optional<std::pair<std::string, std::uint64_t>>> stored_chunk(Store& store,
                                                                             const Uuid& upload_id,
                                                                             std::uint64_t index) {
  const auto id = uuid_text(upload_id);
  const std::optional<sqlite::Statement> row = GX_TRY(sql::query_row(
      store.conn(),
      "SELECT sha256, length FROM upload_chunks WHERE upload_id = ?1 AND chunk_index = ?2",
      {id, as_sql(index)}));
  if (!row) {
    return std::optional<std::pair<std::string, std::uint64_t>>{};
  }
  return std::optional<std::pair<std::string, std::uint64_t>>(
      std::pair{row->column_text(0).value_or(""), as_count(row->column_int64(1))});
}

// Sets the state whatever it was before, so the caller must know that the step is allowed. An id
// without a row changes nothing.
ApiResult<void> set_upload_state(Store& store, const Uuid& upload_id, UploadState state) {
  const auto id = uuid_text(upload_id);
  const auto now = now_rfc3339();
  GX_TRY(sql::execute(store.conn(),
                      "UPDATE uploads SET state = ?2, updated_at = ?3 WHERE upload_id = ?1",
                      {id, upload_state_word(state), now}));
  return {};
}

ApiResult<void> fail_upload(Store& store, const Uuid& upload_id, std::string_view code,
                            std::string_view message) {
  // The file goes first. If it can't be deleted, the error returns before the row is touched, and
  // the upload keeps its old state instead of being marked failed with its file still there.
  GX_TRY(delete_part_file(store, upload_id));
  const auto id = uuid_text(upload_id);
  const auto now = now_rfc3339();
  // The seal's columns and the chunks' rows are left as they are, so seal_progress can still list
  // the missing chunks of a failed upload.
  GX_TRY(sql::execute(store.conn(),
                      "UPDATE uploads SET state = 'failed', failure_code = ?2,"
                      " failure_message = ?3, updated_at = ?4 WHERE upload_id = ?1",
                      {id, code, message, now}));
  return {};
}

ApiResult<void> check_upload_owner(const UploadRow& row, const Uuid& device_id,
                                   std::uint64_t chunk_size) {
  if (row.device_id != device_id) {
    return std::unexpected(ApiError::conflict("upload belongs to another device"));
  }
  // The chunk size is fixed by the request that starts the upload, because a chunk's place is
  // index * chunk_size. With another size, chunk 2 would land on bytes that belong to other
  // chunks.
  if (row.chunk_size != chunk_size) {
    return std::unexpected(ApiError::conflict(
        fmt::format("upload was started with chunk size {}, not {}", row.chunk_size, chunk_size)));
  }
  return {};
}

ApiResult<ChunkAnswer> chunk_progress(Store& store, const Uuid& upload_id) {
  const std::optional<UploadRow> row = GX_TRY(upload_row(store, upload_id));
  if (!row) {
    return std::unexpected(ApiError::unknown_upload());
  }
  const auto chunks = GX_TRY(received_chunks(store, upload_id));
  // The count is of recorded chunks, so one whose bytes are still being written isn't in it yet.
  return ChunkAnswer{upload_id, row->state, chunks.size()};
}

ApiResult<SealAnswer> seal_progress(Store& store, const Uuid& upload_id) {
  const std::optional<UploadRow> row = GX_TRY(upload_row(store, upload_id));
  if (!row) {
    return std::unexpected(ApiError::unknown_upload());
  }
  SealAnswer answer{upload_id, row->state, {}};
  const auto state = row->state;
  // Missing chunks can be told only once a seal has given the count. With a count of 5 and chunks
  // 0, 1 and 3 received, the answer lists [2, 2] and [4, 4]. Verifying and verified uploads answer
  // with an empty list, without looking at their chunks.
  if (row->seal && (state == UploadState::Receiving || state == UploadState::Sealed ||
                    state == UploadState::Failed)) {
    const auto chunks = GX_TRY(received_chunks(store, upload_id));
    answer.missing_chunks = missing_ranges(indexes_of(chunks), row->seal->chunk_count);
  }
  return answer;
}

ApiResult<bool> phone_has_file(Store& store, const Uuid& device_id, std::string_view sha256) {
  const auto device = uuid_text(device_id);
  // Adds two counts: this phone's verified uploads with the hash, and the resources of its assets
  // with the hash. Both are limited to the device, so a file that only another phone has sent
  // doesn't count, nor does an upload that is sealed but not yet verified.
  const std::int64_t count = GX_TRY(sql::query_int64(
      store.conn(),
      "SELECT (SELECT count(*) FROM uploads WHERE device_id = ?1 AND state = 'verified'"
      " AND seal_sha256 = ?2)"
      " + (SELECT count(*) FROM resources r JOIN assets a ON a.asset_key = r.asset_key"
      " WHERE a.device_id = ?1 AND r.sha256 = ?2)",
      {device, sha256}));
  return count > 0;
}

ApiError upload_failed_error(const UploadRow& row) {
  if (!row.failure) {
    return ApiError::upload_failed("upload failed");
  }
  return ApiError::upload_failed(fmt::format("{}: {}", row.failure->code, row.failure->message));
}

// Gives the gaps as inclusive ranges; received must be ascending. For 1, 2, 5 and a count of 8,
// next goes 0, 2, 3, 6, and the gaps are [0, 0], [3, 4] and [6, 7]. Nothing received gives one
// range over the whole file, and a count of 0 gives none.
ChunkRanges missing_ranges(std::span<const std::uint64_t> received, std::uint64_t chunk_count) {
  ChunkRanges ranges;
  std::uint64_t next = 0;
  for (const auto index : received) {
    // Later indexes are larger still, so nothing after this one can fill a gap below the count.
    if (index >= chunk_count) {
      break;
    }
    if (next < index) {
      // index is above next here, so it is at least 1 and index - 1 can't wrap around.
      ranges.emplace_back(next, index - 1);
    }
    next = index + 1;
  }
  if (next < chunk_count) {
    ranges.emplace_back(next, chunk_count - 1);
  }
  return ranges;
}

// Joins neighbours into inclusive ranges: 0, 1, 2, 5 become [0, 2] and [5, 5]. An index is
// compared only with the end of the last range, so the input must be ascending.
ChunkRanges received_ranges(std::span<const std::uint64_t> received) {
  ChunkRanges ranges;
  for (const auto index : received) {
    if (!ranges.empty() && ranges.back().second + 1 == index) {
      ranges.back().second = index;
    } else {
      ranges.emplace_back(index, index);
    }
  }
  return ranges;
}

// ---- The staging file ----

fs::path upload_part_path(const Store& store, const Uuid& upload_id) {
  // The name comes from the upload's id alone, so each step that handles the upload finds the same
  // file without a path stored in the index.
  return layout::uploads_dir(store.layout()) / fmt::format("{}.part", uuid_text(upload_id));
}

// The write for a chunk that is held whole in memory, as in receive_chunk. StagingFile is the
// other way, for a file that is kept open over several writes.
CoreResult<void> write_chunk_at(const Store& store, const Uuid& upload_id, std::uint64_t offset,
                                std::span<const std::uint8_t> bytes) {
  const auto path = upload_part_path(store, upload_id);
  if (auto written = platform::write_file_at(path, offset, bytes); !written) {
    return std::unexpected(io_error_at(path, written.error().error));
  }
  return {};
}

CoreResult<StagingFile> StagingFile::open(std::filesystem::path path) {
  // Every chunk of an upload opens its file: one that is there is only opened, since a flush of
  // it here would wait for the pieces the upload's other connections are writing. Only a file
  // that is missing is made (no bytes), its name flushed.
  if (auto existing = platform::WritableFile::open_existing(path)) {
    return StagingFile(*std::move(existing));
  } else if (existing.error().error != std::errc::no_such_file_or_directory) {
    return std::unexpected(io_error_at(existing.error().path, existing.error().error));
  }
  // Another connection may make the file between the two opens. Writing no bytes at offset 0
  // leaves alone whatever it has written by then.
  if (auto made = platform::write_file_at(path, 0, {}); !made) {
    return std::unexpected(io_error_at(path, made.error().error));
  }
  // The path is moved only here, after its last use above; the error below takes the path from the
  // failed open instead.
  auto file = platform::WritableFile::open_existing(std::move(path));
  if (!file) {
    return std::unexpected(io_error_at(file.error().path, file.error().error));
  }
  return StagingFile(*std::move(file));
}

// Flushing is a separate step: flush() must have succeeded before finish_chunk is told that the
// chunk is written, as the chunk's row promises that its bytes are on disk.
CoreResult<void> StagingFile::write_at(std::uint64_t offset,
                                       std::span<const std::uint8_t> bytes) const {
  if (auto written = file_.write_at(offset, bytes); !written) {
    return std::unexpected(io_error_at(written.error().path, written.error().error));
  }
  return {};
}

CoreResult<void> StagingFile::flush() const {
  if (auto flushed = file_.flush(); !flushed) {
    return std::unexpected(io_error_at(flushed.error().path, flushed.error().error));
  }
  return {};
}

CoreResult<void> delete_part_file(const Store& store, const Uuid& upload_id) {
  const auto path = upload_part_path(store, upload_id);
  if (auto removed = platform::remove_file(path); !removed) {
    return std::unexpected(io_error_at(path, removed.error().error));
  }
  return {};
}

// Tells by how many bytes a write makes the file longer. With 100 bytes there, 50 bytes at offset
// 300 end at 350 and add 250; 50 bytes at offset 20 end inside the file and add 0. An end past the
// 64-bit range is held at the maximum, so it can't wrap to a small number and pass the space test.
std::uint64_t staging_growth(std::uint64_t current_size, std::uint64_t offset,
                             std::uint64_t length) {
  const std::uint64_t end = offset > std::numeric_limits<std::uint64_t>::max() - length
                                ? std::numeric_limits<std::uint64_t>::max()
                                : offset + length;
  return end > current_size ? end - current_size : 0;
}

CoreResult<void> free_space_suffices(std::uint64_t need, std::uint64_t available) {
  // The sum is held at the maximum for the same reason as in staging_growth: a wrapped sum would
  // look like a small need.
  const std::uint64_t required = need > std::numeric_limits<std::uint64_t>::max() - kFreeSpaceMargin
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : need + kFreeSpaceMargin;
  // Exactly as much space as required is enough. The margin applies even when need is 0, so a
  // chunk that only fills a gap in its file is still refused on a nearly full drive.
  if (required > available) {
    return std::unexpected(CoreError::no_space(required, available));
  }
  return {};
}

CoreResult<void> check_free_space(const Store& store, std::uint64_t need) {
  // Asked anew at each call. The answer holds only for that moment, and nothing is reserved, so a
  // write can still run out of space.
  auto available = platform::free_space(store.layout().root);
  if (!available) {
    return std::unexpected(io_error_at(store.layout().root, available.error().error));
  }
  return free_space_suffices(need, *available);
}

// ---- Chunks and seals ----

namespace {

// What an upload makes of a chunk or a seal: Take goes on to write it; Acknowledge answers with
// the upload's progress and writes nothing (the upload is verifying or verified already, or holds
// the very same chunk).
enum class Intake { Take, Acknowledge };

// The checks of a chunk that need nothing from the index, in the order the phone learns of
// them; gives the chunk's offset in the staging file.
ApiResult<std::uint64_t> chunk_offset(const Store& store, std::uint64_t index,
                                      std::uint64_t chunk_size, std::uint64_t length) {
  // Comes first because the arithmetic below divides by chunk_size and relies on its limits.
  GX_TRY(check_chunk_size(store, chunk_size));
  if (length == 0) {
    return std::unexpected(ApiError::bad_request("empty chunk"));
  }
  // Only the upper limit is tested, since a file's last chunk is usually shorter than the rest.
  if (length > chunk_size) {
    return std::unexpected(ApiError::too_large(
        fmt::format("chunk is {} bytes but X-GX-Chunk-Size is {}", length, chunk_size)));
  }
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The order matters, as each test makes the next one's arithmetic valid: the division shows that
  // the product fits in 64 bits, and the subtraction that the sum does. With chunks of 4 MiB, 1
  // MiB at index 2 starts at 8 MiB and ends at 9 MiB, and it is that end which must be within the
  // maximum.
  if (index > kMax / chunk_size || index * chunk_size > kMax - length ||
      index * chunk_size + length > store.config().max_upload_bytes) {
    return std::unexpected(ApiError::too_large("chunk lies beyond the maximum upload size"));
  }
  return index * chunk_size;
}

// An existing upload takes chunks from its own phone, of its own chunk size, below a recorded
// seal's count, while it is receiving or sealed; a failed one takes none.
ApiResult<Intake> chunk_intake(const UploadRow& upload, const Uuid& device_id, std::uint64_t index,
                               std::uint64_t chunk_size) {
  // The owner is tested before the state, so another phone gets only the conflict and learns
  // nothing of how the upload is doing.
  GX_TRY(check_upload_owner(upload, device_id, chunk_size));
  switch (upload.state) {
    case UploadState::Receiving:
    case UploadState::Sealed:
      // Indexes start at 0, so with a sealed count of 3, chunk 2 is taken and chunk 3 refused.
      // Without a seal only the maximum upload size limits the index.
      if (upload.seal && index >= upload.seal->chunk_count) {
        return std::unexpected(ApiError::conflict(fmt::format(
            "chunk {} is beyond the sealed chunk count {}", index, upload.seal->chunk_count)));
      }
      break;
    case UploadState::Verifying:
    case UploadState::Verified:
      return Intake::Acknowledge;
    case UploadState::Failed:
      return std::unexpected(upload_failed_error(upload));
  }
  return Intake::Take;
}

// A chunk of an index already received: the same bytes are acknowledged, other bytes refused.
ApiResult<Intake> repeated_chunk_intake(Store& store, const Uuid& upload_id, std::uint64_t index,
                                        std::string_view sha256, std::uint64_t length) {
  const auto stored = GX_TRY(stored_chunk(store, upload_id, index));
  if (!stored) {
    return Intake::Take;
  }
  // Both length and hash must match. The recorded bytes are never replaced: a chunk that differs
  // is a conflict, and the first one stands.
  if (stored->second == length && stored->first == sha256) {
    return Intake::Acknowledge;
  }
  return std::unexpected(
      ApiError::conflict(fmt::format("chunk {} was already received with different bytes", index)));
}

// A chunk far beyond the staging file's end grows it by the whole gap on file systems that keep
// no holes, so the test counts that growth, not only the chunk.
ApiResult<void> check_chunk_space(const Store& store, const Uuid& upload_id, std::uint64_t offset,
                                  std::uint64_t length) {
  // A chunk that lies inside the file gives a growth of 0, and then only the margin is asked for.
  const auto growth =
      staging_growth(staging_size(upload_part_path(store, upload_id)), offset, length);
  GX_TRY(check_free_space(store, growth));
  return {};
}

// The row of an upload that a chunk starts. On its own, before the chunk's write: a row that
// outlives a failed write is harmless, the phone sends the chunk again.
ApiResult<void> insert_receiving_upload(Store& store, const Uuid& device_id, const Uuid& upload_id,
                                        std::uint64_t chunk_size, std::string_view now) {
  const Store::TopicWrites counted(store, Store::Topic::Uploads);
  // The one time given is used both as the time of creation and as that of the last update.
  GX_TRY(sql::execute(store.conn(),
                      "INSERT INTO uploads (upload_id, device_id, chunk_size, state,"
                      " created_at, updated_at) VALUES (?1, ?2, ?3, 'receiving', ?4, ?4)",
                      {uuid_text(upload_id), uuid_text(device_id), as_sql(chunk_size), now}));
  return {};
}

// The chunk's row, written only once its bytes are on disk, and the upload's time.
ApiResult<void> record_chunk(Store& store, const Uuid& upload_id, std::uint64_t index,
                             std::string_view sha256, std::uint64_t length, std::string_view now) {
  const auto id = uuid_text(upload_id);
  const Store::TopicWrites counted(store, Store::Topic::Uploads);
  // One transaction for both statements, so a failure can't leave a chunk recorded with the
  // upload's time unchanged, or the other way round.
  return sql::in_transaction(store.conn(), [&]() -> ApiResult<void> {
    GX_TRY(sql::execute(store.conn(),
                        "INSERT INTO upload_chunks (upload_id, chunk_index, length, sha256,"
                        " received_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                        {id, as_sql(index), as_sql(length), sha256, now}));
    GX_TRY(sql::execute(store.conn(), "UPDATE uploads SET updated_at = ?2 WHERE upload_id = ?1",
                        {id, now}));
    return {};
  });
}

ApiResult<WithCheck<ChunkAnswer>> with_chunk_progress(Store& store, const Uuid& upload_id,
                                                      std::optional<UploadCheck> check) {
  // Read after the caller's last change, so the answer has the new chunk and the state that a just
  // begun check has set. The check itself is handed on for the caller to run.
  ChunkAnswer answer = GX_TRY(chunk_progress(store, upload_id));
  return WithCheck<ChunkAnswer>{std::move(answer), std::move(check)};
}

// The checks of a seal that need nothing from the index, in the order the phone learns of them.
ApiResult<void> check_seal(const Store& store, const Seal& seal) {
  GX_TRY(check_chunk_size(store, seal.chunk_size));
  if (!is_sha256_hex(seal.sha256)) {
    return std::unexpected(ApiError::bad_request("sha256 must be 64 lowercase hex characters"));
  }
  if (seal.size > store.config().max_upload_bytes) {
    return std::unexpected(ApiError::too_large("file exceeds max_upload_bytes"));
  }
  const auto expected = expected_chunk_count(seal.size, seal.chunk_size);
  // The phone's count must agree with its own size: 10 MiB in chunks of 4 MiB must say 3, and an
  // empty file must say 0. Later steps use chunk_count as the limit for indexes without working it
  // out again.
  if (seal.chunk_count != expected) {
    return std::unexpected(ApiError::bad_request(
        fmt::format("chunk_count must be ceil(size / chunk_size) = {}", expected)));
  }
  return {};
}

// The row of an upload that its seal starts, before any chunk.
ApiResult<void> insert_sealed_upload(Store& store, const Uuid& device_id, const Uuid& upload_id,
                                     const Seal& seal, std::string_view now) {
  // The upload starts as sealed and skips receiving. Its chunks are still taken afterwards, as
  // chunk_intake lets a sealed upload receive those below the count.
  GX_TRY(sql::execute(store.conn(),
                      "INSERT INTO uploads (upload_id, device_id, chunk_size, state, seal_size,"
                      " seal_chunk_count, seal_sha256, created_at, updated_at)"
                      " VALUES (?1, ?2, ?3, 'sealed', ?4, ?5, ?6, ?7, ?7)",
                      {uuid_text(upload_id), uuid_text(device_id), as_sql(seal.chunk_size),
                       as_sql(seal.size), as_sql(seal.chunk_count), seal.sha256, now}));
  return {};
}

ApiResult<void> record_seal(Store& store, const Uuid& upload_id, const Seal& seal,
                            std::string_view now) {
  // Replaces whatever seal is there, so seal_intake calls it only for an upload that has none.
  GX_TRY(sql::execute(
      store.conn(),
      "UPDATE uploads SET state = 'sealed', seal_size = ?2,"
      " seal_chunk_count = ?3, seal_sha256 = ?4, updated_at = ?5"
      " WHERE upload_id = ?1",
      {uuid_text(upload_id), as_sql(seal.size), as_sql(seal.chunk_count), seal.sha256, now}));
  return {};
}

// A chunk received before the seal that lies beyond its count fails the upload. A repeated,
// identical seal repeats only this test.
ApiResult<void> check_chunks_within_seal(Store& store, const Uuid& upload_id, const Seal& seal) {
  const auto chunks = GX_TRY(received_chunks(store, upload_id));
  for (const auto& [index, length] : chunks) {
    // With chunks 0, 1 and 4 received and a count of 3, chunk 4 fails the upload for good: later
    // chunks and seals with the same values get the stored failure.
    if (index >= seal.chunk_count) {
      GX_TRY(fail_upload(store, upload_id, kLayoutMismatch, kChunkBeyondSealMessage));
      return std::unexpected(ApiError::upload_failed(std::string(kChunkBeyondSealMessage)));
    }
  }
  return {};
}

// An existing upload takes a seal from its own phone, of its own chunk size, equal to any seal
// it has already; while it is receiving or sealed, the seal is recorded.
ApiResult<Intake> seal_intake(Store& store, const UploadRow& upload, const Uuid& device_id,
                              const Uuid& upload_id, const Seal& seal, std::string_view now) {
  GX_TRY(check_upload_owner(upload, device_id, seal.chunk_size));
  // Tested before the state, so a different seal is a conflict even when the upload is verified or
  // failed. Only a seal equal to the recorded one goes on to the switch.
  if (upload.seal && *upload.seal != seal) {
    return std::unexpected(ApiError::conflict("upload was already sealed with different values"));
  }
  switch (upload.state) {
    case UploadState::Receiving:
    case UploadState::Sealed:
      // The seal is recorded before the chunks are tested against it. If that test fails the
      // upload, the row still shows the seal it failed on.
      if (!upload.seal) {
        GX_TRY(record_seal(store, upload_id, seal, now));
      }
      GX_TRY(check_chunks_within_seal(store, upload_id, seal));
      break;
    case UploadState::Verifying:
    case UploadState::Verified:
      return Intake::Acknowledge;
    case UploadState::Failed:
      return std::unexpected(upload_failed_error(upload));
  }
  return Intake::Take;
}

// A phone that has this file already (its own earlier upload, or one of its items) need not
// send it again. Once it has sent every chunk, though, those bytes are hashed like any others:
// only a proven hash may tell the phone that the file is safe. True when the upload was finished
// here.
ApiResult<bool> deduplicate_if_held(Store& store, const Uuid& device_id, const Uuid& upload_id,
                                    const Seal& seal) {
  const auto blob = GX_TRY(blob_state(store, seal.sha256));
  const auto arrived = GX_TRY(received_chunks(store, upload_id));
  // Comparing the counts is enough, because a seal with chunks beyond its count was refused before
  // this. An empty file has no bytes to hash, so it isn't counted as all sent and can be finished
  // from a copy already held.
  const bool all_sent = seal.chunk_count > 0 && arrived.size() == seal.chunk_count;
  if (!blob || all_sent) {
    return false;
  }
  // The store may hold the file from another phone only. This phone must then still send its
  // bytes, and isn't told that the file is there.
  if (!GX_TRY(phone_has_file(store, device_id, seal.sha256))) {
    return false;
  }
  GX_TRY(deduplicate_upload(store, upload_id, seal.sha256));
  return true;
}

ApiResult<WithCheck<SealAnswer>> with_seal_progress(Store& store, const Uuid& upload_id,
                                                    std::optional<UploadCheck> check) {
  SealAnswer answer = GX_TRY(seal_progress(store, upload_id));
  return WithCheck<SealAnswer>{std::move(answer), std::move(check)};
}

}  // namespace

// The first half of taking a chunk; the caller writes the bytes where needed and then calls
// finish_chunk. Acknowledge means answering with the progress at once, Compare that the index is
// recorded already and only length and hash are to be checked, and Write that the bytes go to the
// given offset.
ApiResult<ChunkStart> start_chunk(Store& store, const Uuid& device_id, const Uuid& upload_id,
                                  std::uint64_t index, std::uint64_t chunk_size,
                                  std::uint64_t length) {
  const std::uint64_t offset = GX_TRY(chunk_offset(store, index, chunk_size, length));
  // Checked once, before anything is written: the row insert and the chunk's write rely on it.
  GX_TRY(layout::check_library_identity(store.layout()));
  const std::optional<UploadRow> row = GX_TRY(upload_row(store, upload_id));
  if (row && GX_TRY(chunk_intake(*row, device_id, index, chunk_size)) == Intake::Acknowledge) {
    return ChunkStart{ChunkStart::Kind::Acknowledge, offset};
  }
  if (GX_TRY(stored_chunk(store, upload_id, index))) {
    return ChunkStart{ChunkStart::Kind::Compare, offset};
  }
  // Before the insert, so a chunk refused for lack of space doesn't leave a new upload without any
  // chunks.
  GX_TRY(check_chunk_space(store, upload_id, offset, length));
  if (!row) {
    GX_TRY(insert_receiving_upload(store, device_id, upload_id, chunk_size, now_rfc3339()));
  }
  return ChunkStart{ChunkStart::Kind::Write, offset};
}

ApiResult<WithCheck<ChunkAnswer>> finish_chunk(Store& store, const Uuid& device_id,
                                               const Uuid& upload_id, std::uint64_t index,
                                               std::uint64_t chunk_size, std::string_view sha256,
                                               std::uint64_t length, bool written) {
  // The row is read again because the upload may have changed while the bytes were written: it may
  // be gone, failed, or sealed with a smaller count. What start_chunk saw can't be relied on here.
  const std::optional<UploadRow> row = GX_TRY(upload_row(store, upload_id));
  if (!row) {
    return std::unexpected(ApiError::unknown_upload());
  }
  // The second test runs only if the first says Take. When two connections send the same chunk,
  // the first to get here records it, and the second finds the record and is acknowledged if its
  // bytes are the same.
  if (GX_TRY(chunk_intake(*row, device_id, index, chunk_size)) == Intake::Acknowledge ||
      GX_TRY(repeated_chunk_intake(store, upload_id, index, sha256, length)) ==
          Intake::Acknowledge) {
    return with_chunk_progress(store, upload_id, std::nullopt);
  }
  if (!written) {
    // The row that start_chunk saw went away with its upload meanwhile.
    return std::unexpected(ApiError::unknown_upload());
  }
  // Recorded before the check for completeness, so that the chunk which completes a sealed upload
  // is counted and starts the verification.
  GX_TRY(record_chunk(store, upload_id, index, sha256, length, now_rfc3339()));
  std::optional<UploadCheck> check = GX_TRY(begin_verification_if_complete(store, upload_id));
  return with_chunk_progress(store, upload_id, std::move(check));
}

// Does start, write and finish in one call for a chunk held in memory. The hash is the caller's
// and isn't computed here, so it must already have been compared with the bytes.
ApiResult<WithCheck<ChunkAnswer>> receive_chunk(Store& store, const Uuid& device_id,
                                                const Uuid& upload_id, std::uint64_t index,
                                                std::uint64_t chunk_size, std::string_view sha256,
                                                std::span<const std::uint8_t> bytes) {
  const ChunkStart start =
      GX_TRY(start_chunk(store, device_id, upload_id, index, chunk_size, bytes.size()));
  if (start.kind == ChunkStart::Kind::Acknowledge) {
    return with_chunk_progress(store, upload_id, std::nullopt);
  }
  // False for Compare: the bytes on disk are left alone, and finish_chunk learns that it may not
  // record this chunk as new.
  const bool write = start.kind == ChunkStart::Kind::Write;
  if (write) {
    GX_TRY(write_chunk_at(store, upload_id, start.offset, bytes));
  }
  return finish_chunk(store, device_id, upload_id, index, chunk_size, sha256, bytes.size(), write);
}

ApiResult<WithCheck<SealAnswer>> seal_upload(Store& store, const Uuid& device_id,
                                             const Uuid& upload_id, const Seal& seal) {
  GX_TRY(check_seal(store, seal));
  // Before anything is written. Beginning the check below tests the library again before it
  // looks for the staging file.
  GX_TRY(layout::check_library_identity(store.layout()));
  // Taken once, so a new row or a newly recorded seal carries the time of this request.
  const auto now = now_rfc3339();
  const std::optional<UploadRow> row = GX_TRY(upload_row(store, upload_id));
  if (!row) {
    GX_TRY(insert_sealed_upload(store, device_id, upload_id, seal, now));
  } else if (GX_TRY(seal_intake(store, *row, device_id, upload_id, seal, now)) ==
             Intake::Acknowledge) {
    return with_seal_progress(store, upload_id, std::nullopt);
  }
  // Comes before the completeness check, since a file already held needs no more chunks. It also
  // comes after the seal is recorded, so the finished upload has its hash in its row.
  if (GX_TRY(deduplicate_if_held(store, device_id, upload_id, seal))) {
    return with_seal_progress(store, upload_id, std::nullopt);
  }
  // Chunks may all arrive before the seal, and then no later chunk would start the verification.
  // finish_chunk makes the same call for the other order.
  std::optional<UploadCheck> check = GX_TRY(begin_verification_if_complete(store, upload_id));
  return with_seal_progress(store, upload_id, std::move(check));
}

ApiResult<UploadStatusAnswer> upload_status(Store& store, const Uuid& device_id,
                                            const Uuid& upload_id) {
  std::optional<UploadRow> row = GX_TRY(upload_row(store, upload_id));
  // An upload of another phone gets the same answer as one that doesn't exist, so a phone can't
  // find out which ids are in use.
  if (!row || row->device_id != device_id) {
    return std::unexpected(ApiError::unknown_upload());
  }
  const auto chunks = GX_TRY(received_chunks(store, upload_id));
  auto& upload = *row;
  UploadStatusAnswer answer{
      .upload_id = upload_id,
      .state = upload.state,
      .chunk_size = upload.chunk_size,
      .received = received_ranges(indexes_of(chunks)),
      .seal = upload.seal,
      .sha256 = std::nullopt,
      .failure = upload.failure,
  };
  // The seal carries the hash that the phone claimed, in any state. This separate member is set
  // only once the upload is verified, so a phone can take it as the confirmation.
  if (upload.state == UploadState::Verified && upload.seal) {
    answer.sha256 = upload.seal->sha256;
  }
  return answer;
}

json::Read<Seal> Seal::from_json(const json::Json& value) {
  // The first missing or malformed member, in this order, is the error.
  const auto size = GX_TRY(json::field<std::uint64_t>(value, "size"));
  const auto chunk_size = GX_TRY(json::field<std::uint64_t>(value, "chunk_size"));
  const auto chunk_count = GX_TRY(json::field<std::uint64_t>(value, "chunk_count"));
  auto sha256 = GX_TRY(json::field<std::string>(value, "sha256"));
  return Seal{size, chunk_size, chunk_count, std::move(sha256)};
}

namespace {

// Each range becomes an array of its first and last index, both included: [0, 2] and [5, 5] give
// [[0,2],[5,5]]. No ranges give an empty array, not null.
json::OrderedJson ranges_json(const ChunkRanges& ranges) {
  json::OrderedJson list = json::OrderedJson::array();
  for (const auto& [first, last] : ranges) {
    list.push_back(json::OrderedJson::array({first, last}));
  }
  return list;
}

}  // namespace

json::OrderedJson to_json(const ChunkAnswer& answer) {
  json::OrderedJson out = json::OrderedJson::object();
  out["upload_id"] = uuid_text(answer.upload_id);
  out["state"] = upload_state_word(answer.state);
  out["chunks_received"] = answer.chunks_received;
  return out;
}

json::OrderedJson to_json(const SealAnswer& answer) {
  json::OrderedJson out = json::OrderedJson::object();
  out["upload_id"] = uuid_text(answer.upload_id);
  out["state"] = upload_state_word(answer.state);
  // An empty list doesn't by itself mean that every chunk is here: seal_progress also leaves it
  // empty for uploads being verified or already verified. The state must be read with it.
  out["missing_chunks"] = ranges_json(answer.missing_chunks);
  return out;
}

json::OrderedJson to_json(const UploadStatusAnswer& answer) {
  json::OrderedJson out = json::OrderedJson::object();
  out["upload_id"] = uuid_text(answer.upload_id);
  out["state"] = upload_state_word(answer.state);
  out["chunk_size"] = answer.chunk_size;
  out["received"] = ranges_json(answer.received);
  if (answer.seal) {
    json::OrderedJson seal = json::OrderedJson::object();
    seal["size"] = answer.seal->size;
    seal["chunk_size"] = answer.seal->chunk_size;
    seal["chunk_count"] = answer.seal->chunk_count;
    seal["sha256"] = answer.seal->sha256;
    out["seal"] = std::move(seal);
  } else {
    // An upload without a seal has the member with null instead of lacking it, so the answer has
    // the same members in every state. The hash and the failure below follow the same rule.
    out["seal"] = nullptr;
  }
  out["sha256"] = json::or_null(answer.sha256);
  if (answer.failure) {
    json::OrderedJson failure = json::OrderedJson::object();
    failure["code"] = answer.failure->code;
    failure["message"] = answer.failure->message;
    out["failure"] = std::move(failure);
  } else {
    out["failure"] = nullptr;
  }
  return out;
}

}  // namespace glimmerbox_core::server::store
