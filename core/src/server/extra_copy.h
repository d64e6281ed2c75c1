#pragma once
// The extra copy of the library on another drive: its progress cell, the window's view of it and
// putting library files back from it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/rfc3339.h"
#include "core/src/server/common/api_error.h"

namespace glimmerbox_core::server {

class ServerState;

// The extra copy's progress cell, shared by the copy's worker, the desktop's operations on the
// copy and the health report. The mutex guards the five members below it and is held only for
// one update or copy, never for file or store work; it may be taken while the store lock is held,
// never the reverse. The two flags are atomics outside it, so that the window can pause or wake
// the worker without waiting for it.
struct CopyProgress {
  std::mutex mutex;
  // Where the worker last found the copy.
  std::optional<std::filesystem::path> root;
  // A sentence for the window; only the state word "problem" comes with one.
  std::optional<std::string> problem;
  // What the worker is doing ("away", "ejected", "waiting", "copying", "checking", "idle",
  // "problem"), empty until it has done anything.
  std::string state;
  // Files still to copy in the current round, and their bytes.
  std::uint64_t files_left = 0;
  std::uint64_t bytes_left = 0;

  // The desktop ejected the copy's drive: no copying until asked again.
  std::atomic<bool> ejected{false};
  // The desktop asked for a copy now (the extra-copy worker takes it up).
  std::atomic<bool> copy_now{false};
};

// What the window shows of the extra copy. Counts of the index that come out negative show as 0.
struct CopyView {
  // The found copy's folder; when the copy isn't found, the folder it was last known at.
  std::string root;
  bool connected = false;
  // The view's state word: the worker's, or "up_to_date" when a finished copy has nothing left.
  std::string state;
  std::optional<std::string> problem;
  // Stored library files plus every derived image.
  std::uint64_t files_in_library = 0;
  // The copy's files that are intact.
  std::uint64_t files_on_copy = 0;
  std::uint64_t files_left = 0;
  std::uint64_t bytes_left = 0;
  // RFC 3339 times of the copy's record.
  std::string created_at;
  std::optional<std::string> last_complete_at;
  std::optional<std::string> last_seen_at;
  // The copy's drive as the drive check saw it; absent when the copy isn't found.
  std::optional<std::string> filesystem;
  std::optional<std::string> warning;
  std::optional<std::uint64_t> free_bytes;
  std::optional<std::uint64_t> total_bytes;
  // The copy's files that are changed or missing.
  std::uint64_t problems_on_copy = 0;
  // Damaged or missing library files that the copy holds intact.
  std::uint64_t can_put_back = 0;
  // Items a phone freed whose every stored file the copy holds intact.
  std::uint64_t freed_on_copy = 0;
  bool operator==(const CopyView&) const = default;
};

// What putting files back from the extra copy did.
struct PutBack {
  // Library files restored from the copy.
  std::uint64_t put_back = 0;
  // Files whose copy wasn't intact either.
  std::uint64_t not_possible = 0;
  bool operator==(const PutBack&) const = default;
};

}  // namespace glimmerbox_core::server

namespace glimmerbox_core::server::safekeeping {

inline constexpr std::string_view kLogTarget = "glimmerbox_core::server::extra_copy";

// Records the copy's state word and problem text in its progress cell.
// Not built yet: internal "not built yet: set_copy_state", and nothing is recorded.
[[nodiscard]] ApiResult<void> set_copy_state(CopyProgress& progress, std::string_view state,
                                             std::optional<std::string> problem);

// The extra copy's view, or none when no copy is kept. Not built yet: internal "not built yet:
// copy_view".
[[nodiscard]] ApiResult<std::optional<CopyView>> copy_view(const ServerState& state);
// Starts keeping an extra copy in `folder`. Not built yet: internal "not built yet:
// start_keeping_extra_copy".
[[nodiscard]] ApiResult<void> start_keeping_extra_copy(const ServerState& state,
                                                       const std::filesystem::path& folder,
                                                       UtcTime now);
// Stops keeping the extra copy. Not built yet: internal "not built yet: stop_keeping_extra_copy".
[[nodiscard]] ApiResult<void> stop_keeping_extra_copy(const ServerState& state);
// Puts damaged or missing library files back from the extra copy. Not built yet: internal "not
// built yet: put_back_files".
[[nodiscard]] ApiResult<PutBack> put_back_files(const ServerState& state, UtcTime now);

}  // namespace glimmerbox_core::server::safekeeping
