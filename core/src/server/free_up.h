#pragma once
// The records of freeing up space on phones: before a phone deletes its own copies, the desktop
// re-reads every stored file of the items it names and compares them with their hashes. The
// registry lives as long as the server state that holds it; a restart loses every verification.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

// The verifications of the served library and the recent problems they found.
struct VerificationRegistry {
  // Waiting for the worker: new ids at the back, the worker takes from the front.
  std::deque<Uuid> queue;
  // Every verification queued, running, or done and not yet expired.
  std::map<Uuid, Verification> verifications;
  // True from when a worker is due to start until it finds the queue empty.
  bool worker_running = false;
  // The recent hash mismatches, oldest first.
  std::vector<FreeUpProblem> problems;
};

// The registry behind the one mutex that guards all of it.
struct FreeUp {
  std::mutex mutex;
  VerificationRegistry registry;
};

}  // namespace glimmerbox_core::server
