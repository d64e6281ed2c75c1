#pragma once
// The slow re-check of the served library: every stored file is read again about once every
// kRecheckInterval, re-hashed and its outcome recorded in the index. A pass gives way to uploads
// and other file work, holds the store lock only around its index steps, never while reading,
// and stops before the next piece of a file when its thread or all file work is told to stop.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "core/src/rfc3339.h"
#include "core/src/server/state.h"
#include "core/src/server/store/blob_checks.h"

namespace glimmerbox_core::server::recheck {

// Fits the 15 bytes the system keeps of a thread's name.
inline constexpr const char* kRecheckThreadName = "library-recheck";
// A pass hashes files until the indexed sizes handled reach this many bytes.
inline constexpr std::uint64_t kRecheckPassBytes = 512ULL * 1024 * 1024;
// An unfinished upload changed this recently makes the pass wait for the next round.
inline constexpr std::chrono::seconds kRecheckUploadQuiet{120};
// Between passes that didn't hit a limit the thread waits this many steps of this length,
// looking at its stop flag before each.
inline constexpr int kRecheckWaitSteps = 60;
inline constexpr std::chrono::seconds kRecheckWaitStep{1};

// The outcome of one pass: files recorded as matching, changed and missing, and whether the next
// pass runs at once (a limit was reached).
struct RecheckReport {
  std::uint64_t fine = 0;
  std::uint64_t changed = 0;
  std::uint64_t missing = 0;
  bool more = false;
  bool operator==(const RecheckReport&) const = default;
};

// One pass at `now`: skipped (all counts 0) while the library is closed or fails its identity
// check, while other file work runs or an upload was active in the last kRecheckUploadQuiet.
// Blocking: reads library files.
[[nodiscard]] RecheckReport recheck_pass(const ServerState& state, UtcTime now,
                                         const std::atomic<bool>& stop);

// The thread's body: passes until `stop` is set, the first at once.
void recheck_thread(ServerState state, std::shared_ptr<const std::atomic<bool>> stop);

}  // namespace glimmerbox_core::server::recheck
