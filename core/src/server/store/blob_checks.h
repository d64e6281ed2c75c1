#pragma once
// What the index records when a stored file is read again and re-hashed: when, and whether it
// still matched; which files are due for that, and how many failed it. Requires the store lock
// (due_blobs on a connection of its own excepted).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/rfc3339.h"
#include "core/src/server/common/api_error.h"
#include "core/src/sqlite.h"

namespace glimmerbox_core::server::store {
class Store;
}  // namespace glimmerbox_core::server::store

namespace glimmerbox_core::server::recheck {

// A stored file is read again once this long after its last check (or its storing).
inline constexpr std::chrono::seconds kRecheckInterval{2'592'000};
// At most this many files are chosen for one pass.
inline constexpr std::size_t kRecheckBatch = 500;

// One stored file due for a check; `path` is library-relative, as the index holds it.
struct DueBlob {
  std::string sha256;
  std::int64_t size = 0;
  std::string path;
};

// The stored files whose last check failed, and the earliest check among them.
struct CheckProblemCounts {
  std::uint64_t changed = 0;
  std::uint64_t missing = 0;
  std::optional<std::string> earliest;
  bool operator==(const CheckProblemCounts&) const = default;
};

// How a stored file failed its check.
enum class BlobProblem { changed, missing };

// After the library's identity check, records the check of the stored file with this hash at
// `time` (RFC 3339): none for a file that matched. A file no longer stored is left alone.
[[nodiscard]] ApiResult<void> record_blob_check(store::Store& store, std::string_view sha256,
                                                std::optional<BlobProblem> problem,
                                                std::string_view time);

// Up to kRecheckBatch stored files last checked (or, never checked, stored or verified) more
// than kRecheckInterval before `now`, those that waited longest first.
[[nodiscard]] ApiResult<std::vector<DueBlob>> due_blobs(store::Store& store, UtcTime now);
// The same on any connection to the index (the store's reader, without the store lock).
[[nodiscard]] ApiResult<std::vector<DueBlob>> due_blobs(sqlite::Connection& conn, UtcTime now);

// The counts of stored files marked changed and missing, for the health report.
[[nodiscard]] ApiResult<CheckProblemCounts> check_problem_counts(store::Store& store);

}  // namespace glimmerbox_core::server::recheck
