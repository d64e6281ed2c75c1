#pragma once
// The records of freeing up space on phones: before a phone deletes its own copies, the desktop
// re-reads every stored file of the items it names and compares them with their hashes. The
// registry lives as long as the server state that holds it; a restart loses every verification.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/json.h"
#include "core/src/server/common/api_error.h"
#include "core/src/uuid.h"

namespace glimmerbox_core::server {

// A stored file that no longer matched its hash when a phone asked to free its item.
struct FreeUpProblem {
  std::string asset_key;
  // The file's name as the item's resource row records it.
  std::string filename;
  // The absolute path of the file that was read.
  std::string path;
  // RFC 3339, when the mismatch was found.
  std::string found_at;
  bool operator==(const FreeUpProblem&) const = default;
};

// One stored file of an item that was read back intact, as the index records it.
struct VerifiedResource {
  std::string sha256;
  std::string role;
  std::int64_t size = 0;
  bool operator==(const VerifiedResource&) const = default;
};

// The outcome for one item of a verification.
struct ItemResult {
  enum class Result { verified, mismatch, missing, not_eligible, unavailable };
  // Why an item can't be verified at all.
  enum class Reason { unknown, not_stored, no_derived };

  Result result = Result::unavailable;
  // RFC 3339; only with verified.
  std::optional<std::string> verified_at;
  // In the order of the item's resource rows; only with verified.
  std::vector<VerifiedResource> resources;
  // Only with not_eligible.
  std::optional<Reason> reason;
  bool operator==(const ItemResult&) const = default;
};

// One phone's request to verify a list of items, under an id the phone chose.
struct Verification {
  enum class State { queued, running, done };

  Uuid verification_id{};
  // The phone that started it; no other phone may see or cancel it.
  Uuid device_id{};
  // As the phone sent them, in that order, duplicates kept.
  std::vector<std::string> asset_keys;
  State state = State::queued;
  // One entry per finished item, by asset key.
  std::map<std::string, ItemResult> results;
  std::uint64_t checked_bytes = 0;
  // Fixed when the verification is made.
  std::uint64_t total_bytes = 0;
  // When the worker finished it; a finished verification is kept for a while after.
  std::optional<std::chrono::steady_clock::time_point> done_at;
};

// Verification limits.
inline constexpr std::size_t kMaxVerificationKeys = 500;
// A finished verification is kept, and answered, this long.
inline constexpr std::chrono::seconds kVerificationLifetime{600};
// The verifications one phone may hold at once, queued, running or kept once done. A new one
// beyond this drops the phone's oldest done one; with none done it is refused, so that a phone
// can't make the registry grow without bound (each holds up to kMaxVerificationKeys keys and
// their results for kVerificationLifetime).
inline constexpr std::size_t kMaxVerificationsPerPhone = 16;
// The recent mismatches kept for the window.
inline constexpr std::size_t kMaxFreeUpProblems = 100;

// The verifications of the served library and the recent problems they found, behind the one
// mutex that guards all of it. Held only for short updates and copies, never while hashing; the
// store lock may be held while it is taken, never the reverse.
struct VerificationRegistry {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  std::mutex mutex;
  // The monotonic clock behind done_at and expiry; a test may set its own before first use.
  Clock clock = [] { return std::chrono::steady_clock::now(); };
  // Waiting for the worker: new ids at the back, the worker takes from the front.
  std::deque<Uuid> queue;
  // Every verification queued, running, or done and not yet expired.
  std::map<Uuid, Verification> verifications;
  // True from when a worker is due to start until it finds the queue empty.
  bool worker_running = false;
  // The recent hash mismatches, oldest first.
  std::vector<FreeUpProblem> problems;
};

// What the verification routes answer.
struct VerificationStatus {
  Uuid verification_id{};
  Verification::State state = Verification::State::queued;
  std::uint64_t checked_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::map<std::string, ItemResult> results;
  // Whole seconds left of the verification's lifetime; only once done.
  std::optional<std::uint64_t> valid_for_s;
  bool operator==(const VerificationStatus&) const = default;
};

struct StartedVerification {
  VerificationStatus status;
  // The caller must start verification_worker: none runs and this one was queued.
  bool start_worker = false;
};

[[nodiscard]] std::string_view result_text(ItemResult::Result result);
[[nodiscard]] std::string_view reason_text(ItemResult::Reason reason);
[[nodiscard]] std::string_view state_text(Verification::State state);
[[nodiscard]] json::OrderedJson to_json(const ItemResult& result);
[[nodiscard]] json::OrderedJson to_json(const VerificationStatus& status);
[[nodiscard]] json::OrderedJson to_json(const FreeUpProblem& problem);

// The registry operations; each takes the registry's mutex and first forgets the verifications
// done kVerificationLifetime or more ago.

// An existing verification of this id answers its status when it is this phone's with the same
// list (conflict otherwise); a new one is queued, and start_worker says whether a worker must be
// started for it. A phone at kMaxVerificationsPerPhone gives up its oldest done verification for
// the new one, or with none done is refused (conflict).
[[nodiscard]] ApiResult<StartedVerification> start_verification(VerificationRegistry& registry,
                                                                const Uuid& device_id,
                                                                const Uuid& verification_id,
                                                                std::vector<std::string> asset_keys,
                                                                std::uint64_t total_bytes);
// This phone's verification, or unknown_verification.
[[nodiscard]] ApiResult<VerificationStatus> verification_status(VerificationRegistry& registry,
                                                                const Uuid& device_id,
                                                                const Uuid& verification_id);
// Drops this phone's verification in any state (a running worker notices before its next file),
// or unknown_verification.
[[nodiscard]] ApiResult<void> cancel_verification(VerificationRegistry& registry,
                                                  const Uuid& device_id,
                                                  const Uuid& verification_id);
// Stores one item's result and adds `bytes` to checked_bytes, unless the verification is gone.
void record_item_result(VerificationRegistry& registry, const Uuid& verification_id,
                        const std::string& asset_key, ItemResult result, std::uint64_t bytes);
// Whether verifications are queued, running or kept. Forgets the expired ones first.
[[nodiscard]] bool freeing_up_space(VerificationRegistry& registry);

}  // namespace glimmerbox_core::server
