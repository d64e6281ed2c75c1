#pragma once
// Thumbnails and previews made on the PC for stored items that arrived with neither: the thread
// "pc-previews" picks, a few at a time, items stored at least kPcPreviewMinAge ago, decodes
// their file with the store unlocked, writes both JPEGs into the thumbs folder and records them
// as made by the PC. Every item is tried once: what can't be decoded is recorded with its
// problem and never read again. A phone's own image later replaces the PC's.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/src/rfc3339.h"
#include "core/src/server/common/api_error.h"
#include "core/src/server/pc_media/pc_media.h"
#include "core/src/server/state.h"
#include "core/src/server/store/browse.h"
#include "core/src/sqlite.h"

namespace glimmerbox_core::server::pc_previews {

// How many previews the PC has made, and for how many items it couldn't (JSON keys "made" and
// "couldnt"); counted by status_counts.
struct StatusCounts {
  std::uint64_t made = 0;
  std::uint64_t couldnt = 0;
  bool operator==(const StatusCounts&) const = default;
};

// Fits the 15 bytes the system keeps of a thread's name.
inline constexpr const char* kPcPreviewsThreadName = "pc-previews";
// Items chosen by one pass.
inline constexpr int kPcPreviewBatch = 8;
// Items stored more recently are left for their phone to send its own images.
inline constexpr std::chrono::minutes kPcPreviewMinAge{10};
// After a pass that didn't fill its batch the thread waits this many steps of this length,
// looking at its stop flag before each.
inline constexpr int kPcPreviewWaitSteps = 60;
inline constexpr std::chrono::seconds kPcPreviewWaitStep{1};
// An item whose store step failed in this many passes (with the library there) is recorded as
// tried with that failure, so that it no longer holds up the items after it.
inline constexpr int kStoreFailuresBeforeTry = 3;
// The problem recorded for an item whose path in the index is refused.
inline constexpr std::string_view kUnsafePathProblem = "its path in the index isn't safe";

// One chosen item.
struct PreviewCandidate {
  std::string asset_key;
  // The file to decode: its hash and its library-relative path from the index.
  std::string source_sha256;
  std::string path;
  bool is_video = false;
};

// What one pass did.
struct PcPreviewPass {
  std::uint64_t made = 0;
  std::uint64_t couldnt = 0;
  // The choice filled the batch and the pass went through every item: another pass follows at
  // once.
  bool full = false;
  bool operator==(const PcPreviewPass&) const = default;
};

// A place in the choice's order: newest stored first, items stored at one moment by key.
struct ChoicePlace {
  std::string stored_at;
  std::string asset_key;
  bool operator==(const ChoicePlace&) const = default;
};

// Where the last choice whose whole batch was dealt with left off, so that the next one reads
// only what changed rather than the whole library again: at change number `seq`, every stored
// item at or before `cutoff` and before `after` in the order (all of them, with no `after`) had
// been chosen and dealt with or didn't qualify.
struct ChoiceCursor {
  // The store it was read from: another one (the library reopened) starts afresh.
  std::shared_ptr<store::IndexReader> reader;
  // The store connection's count of other programs' commits, which take no change number.
  std::int64_t data_version = 0;
  std::string cutoff;
  std::int64_t seq = 0;
  std::optional<ChoicePlace> after;
  // When the choice last walked from the cutoff.
  UtcTime walked_at;
};

// A choice walks the whole order from the cutoff again at least this often, whatever its cursor.
inline constexpr std::chrono::minutes kPcPreviewWalkAgain{10};

// What the thread keeps between passes: per item, the passes in which its store step failed
// while the library was there, and where the last choice left off.
struct PassMemory {
  std::map<std::string, int> store_failures;
  std::optional<ChoiceCursor> cursor;
};

// Decodes one file; decode_item unless a test gives its own.
using Decoder = std::function<pc_media::ReadResult<pc_media::PreviewPair>(
    const std::filesystem::path& path, bool is_video)>;

// The two counts for the window: preview rows the PC made for stored items, and stored items it
// couldn't make them for that have no image from anywhere. Requires the store lock.
[[nodiscard]] ApiResult<StatusCounts> status_counts(sqlite::Connection& conn);

// One pass at `now`. Empty (nothing logged) while the library is closed or fails its identity
// check. Blocking: takes the store lock for the identity check and for each item's store step;
// the choice runs on the store's reader and the library files are read without any lock.
[[nodiscard]] PcPreviewPass make_batch(const ServerState& state, pc_media::PcMedia& media,
                                       UtcTime now, const std::atomic<bool>& stop,
                                       PassMemory& memory, const Decoder& decode = {});

// For tests: `seam` runs on the worker's thread inside every choice, on the reader, before its
// query (none: nothing runs). A test holds the worker there to see what goes on meanwhile.
void set_choice_seam(std::function<void()> seam);

// Records an item as tried with a problem, under its own store lock; a failure is logged only.
void record_try(const ServerState& state, const PreviewCandidate& candidate,
                std::string_view problem);

// The thread's body: passes until `stop` is set; ends at once when the media can't start.
void run(const ServerState& state, const std::atomic<bool>& stop);

}  // namespace glimmerbox_core::server::pc_previews
