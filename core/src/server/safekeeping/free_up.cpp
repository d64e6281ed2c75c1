/*
 * Keeps the in-memory records of verifications and turns them into JSON. A start call queues a
 * verification and tells the caller whether a worker has to be started, the worker's results
 * arrive item by item, and status calls return copies until the record is cancelled, expires or is
 * pushed out. All registry functions lock the registry's one mutex, and the helpers in the unnamed
 * namespace expect it to be held already. An unfinished verification has no done_at, so it never
 * expires; only a finished one can be forgotten or dropped to make room.
 */
#include "core/src/server/safekeeping/free_up.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace glimmerbox_core::server {
namespace {

using Clock = std::chrono::steady_clock;

// Requires the registry's mutex.
void forget_expired(VerificationRegistry& registry, Clock::time_point now) {
  // The limit is inclusive: a verification done exactly 600 seconds ago goes, one done 599.999
  // seconds ago stays. Without done_at the test is false, so queued and running ones are kept.
  std::erase_if(registry.verifications, [&](const auto& entry) {
    const auto& done_at = entry.second.done_at;
    return done_at && now - *done_at >= kVerificationLifetime;
  });
}

// Requires the registry's mutex.
VerificationStatus status_of(const Verification& verification, Clock::time_point now) {
  // Copies the fields, results included, so the answer can be used after the mutex is released
  // while the worker goes on changing the original.
  VerificationStatus status{verification.verification_id, verification.state,
                            verification.checked_bytes,   verification.total_bytes,
                            verification.results,         std::nullopt};
  if (verification.state == Verification::State::done && verification.done_at) {
    // The whole seconds left, fractions dropped.
    const auto left = kVerificationLifetime - (now - *verification.done_at);
    // With 599.7 seconds left this gives 599, and with 0.001 left it gives 0. The lower bound of 0
    // keeps a negative rest from turning into a huge number in the unsigned cast.
    const auto whole = std::chrono::floor<std::chrono::seconds>(left).count();
    status.valid_for_s = static_cast<std::uint64_t>(std::max<std::int64_t>(whole, 0));
  }
  return status;
}

// Requires the registry's mutex. This phone's verification, or none.
Verification* find_own(VerificationRegistry& registry, const Uuid& device_id,
                       const Uuid& verification_id) {
  const auto found = registry.verifications.find(verification_id);
  // Another phone's verification looks the same as a missing one, so these callers can't reveal
  // that the id exists.
  if (found == registry.verifications.end() || found->second.device_id != device_id) {
    return nullptr;
  }
  return &found->second;
}

}  // namespace

// The last enumerator leaves the switch and shares the final return, so the function has a value
// on every path. Leaving out a default label lets compilers warn when a new enumerator isn't
// handled.
std::string_view result_text(ItemResult::Result result) {
  switch (result) {
    case ItemResult::Result::verified:
      return "verified";
    case ItemResult::Result::mismatch:
      return "mismatch";
    case ItemResult::Result::missing:
      return "missing";
    case ItemResult::Result::not_eligible:
      return "not_eligible";
    case ItemResult::Result::unavailable:
      break;
  }
  return "unavailable";
}

std::string_view reason_text(ItemResult::Reason reason) {
  switch (reason) {
    case ItemResult::Reason::unknown:
      return "unknown";
    case ItemResult::Reason::not_stored:
      return "not_stored";
    case ItemResult::Reason::no_derived:
      break;
  }
  return "no_derived";
}

std::string_view state_text(Verification::State state) {
  switch (state) {
    case Verification::State::queued:
      return "queued";
    case Verification::State::running:
      return "running";
    case Verification::State::done:
      break;
  }
  return "done";
}

json::OrderedJson to_json(const ItemResult& result) {
  json::OrderedJson out = json::OrderedJson::object();
  out["result"] = result_text(result.result);
  // A verified item always carries a resources array, even an empty one. For other results the key
  // is absent, as are verified_at and reason when unset.
  if (result.result == ItemResult::Result::verified) {
    if (result.verified_at) {
      out["verified_at"] = *result.verified_at;
    }
    json::OrderedJson resources = json::OrderedJson::array();
    for (const VerifiedResource& resource : result.resources) {
      json::OrderedJson one = json::OrderedJson::object();
      one["sha256"] = resource.sha256;
      one["role"] = resource.role;
      one["size"] = resource.size;
      resources.push_back(std::move(one));
    }
    out["resources"] = std::move(resources);
  }
  if (result.reason) {
    out["reason"] = reason_text(*result.reason);
  }
  return out;
}

json::OrderedJson to_json(const VerificationStatus& status) {
  json::OrderedJson out = json::OrderedJson::object();
  out["verification_id"] = uuid_text(status.verification_id);
  out["state"] = state_text(status.state);
  out["checked_bytes"] = status.checked_bytes;
  out["total_bytes"] = status.total_bytes;
  json::OrderedJson results = json::OrderedJson::object();
  // The results are a map, so the keys come out sorted and not in the order the phone listed them.
  for (const auto& [key, result] : status.results) {
    results[key] = to_json(result);
  }
  out["results"] = std::move(results);
  // The key is always present: null until the verification is done, then a number. Optional keys
  // of an item are left out instead.
  out["valid_for_s"] = status.valid_for_s ? json::OrderedJson(*status.valid_for_s) : nullptr;
  return out;
}

json::OrderedJson to_json(const FreeUpProblem& problem) {
  json::OrderedJson out = json::OrderedJson::object();
  out["asset_key"] = problem.asset_key;
  out["filename"] = problem.filename;
  out["path"] = problem.path;
  out["found_at"] = problem.found_at;
  return out;
}

ApiResult<StartedVerification> start_verification(VerificationRegistry& registry,
                                                  const Uuid& device_id,
                                                  const Uuid& verification_id,
                                                  std::vector<std::string> asset_keys,
                                                  std::uint64_t total_bytes) {
  std::lock_guard lock(registry.mutex);
  const auto now = registry.clock();
  // Must come before the lookup and the count: an expired verification then frees its id for reuse
  // and doesn't use up one of the phone's places.
  forget_expired(registry, now);
  if (const auto found = registry.verifications.find(verification_id);
      found != registry.verifications.end()) {
    const Verification& existing = found->second;
    if (existing.device_id != device_id) {
      return std::unexpected(ApiError::conflict("that verification ID belongs to another phone"));
    }
    // The lists are compared as sent, so another order or a repeated key counts as another list.
    if (existing.asset_keys != asset_keys) {
      return std::unexpected(
          ApiError::conflict("that verification ID was used with another list of items"));
    }
    // Repeating the same request is harmless: it reports the current progress, queues nothing and
    // asks for no worker. The total_bytes given this time is ignored.
    return StartedVerification{status_of(existing, now), false};
  }
  std::size_t held = 0;
  auto oldest_done = registry.verifications.end();
  for (auto it = registry.verifications.begin(); it != registry.verifications.end(); ++it) {
    const Verification& own = it->second;
    if (own.device_id != device_id) {
      continue;
    }
    ++held;
    // Looks for the earliest done_at among this phone's finished ones. On a tie the first one met
    // stays chosen.
    if (own.done_at && (oldest_done == registry.verifications.end() ||
                        *own.done_at < *oldest_done->second.done_at)) {
      oldest_done = it;
    }
  }
  // At 16 held, dropping one leaves 15 and the new one makes 16 again, so the count never passes
  // the limit through this function.
  if (held >= kMaxVerificationsPerPhone) {
    if (oldest_done == registry.verifications.end()) {
      return std::unexpected(ApiError::conflict(
          fmt::format("this phone has {} verifications under way; wait for one to finish", held)));
    }
    // Done: the worker no longer looks for it, and it is in no queue.
    registry.verifications.erase(oldest_done);
  }
  Verification verification;
  verification.verification_id = verification_id;
  verification.device_id = device_id;
  verification.asset_keys = std::move(asset_keys);
  verification.total_bytes = total_bytes;
  // Taken before the record is moved into the map, because its list and results can't be relied on
  // afterwards.
  const VerificationStatus status = status_of(verification, now);
  registry.verifications.emplace(verification_id, std::move(verification));
  registry.queue.push_back(verification_id);
  // Read and set under the same lock as the push, so of two simultaneous starts only one is told
  // to start the worker. The flag is already true on return, so a caller that doesn't start one
  // would leave the queue waiting.
  const bool start_worker = !registry.worker_running;
  registry.worker_running = true;
  return StartedVerification{status, start_worker};
}

ApiResult<VerificationStatus> verification_status(VerificationRegistry& registry,
                                                  const Uuid& device_id,
                                                  const Uuid& verification_id) {
  std::lock_guard lock(registry.mutex);
  const auto now = registry.clock();
  forget_expired(registry, now);
  const Verification* verification = find_own(registry, device_id, verification_id);
  if (verification == nullptr) {
    return std::unexpected(ApiError::unknown_verification());
  }
  return status_of(*verification, now);
}

ApiResult<void> cancel_verification(VerificationRegistry& registry, const Uuid& device_id,
                                    const Uuid& verification_id) {
  std::lock_guard lock(registry.mutex);
  forget_expired(registry, registry.clock());
  if (find_own(registry, device_id, verification_id) == nullptr) {
    return std::unexpected(ApiError::unknown_verification());
  }
  // The id is removed from both places, otherwise the queue could still hand the worker an id that
  // has no record. If it is no longer queued, the second erase does nothing.
  registry.verifications.erase(verification_id);
  std::erase(registry.queue, verification_id);
  return {};
}

void record_item_result(VerificationRegistry& registry, const Uuid& verification_id,
                        const std::string& asset_key, ItemResult result, std::uint64_t bytes) {
  std::lock_guard lock(registry.mutex);
  const auto found = registry.verifications.find(verification_id);
  // The verification may have been cancelled while the file was being read. Its late result is
  // dropped and the record isn't created anew.
  if (found == registry.verifications.end()) {
    return;
  }
  // A key recorded twice keeps only the later result, while its bytes are added each time.
  found->second.results.insert_or_assign(asset_key, std::move(result));
  found->second.checked_bytes += bytes;
}

bool freeing_up_space(VerificationRegistry& registry) {
  std::lock_guard lock(registry.mutex);
  forget_expired(registry, registry.clock());
  // Finished but unexpired verifications count too, since the phone may still act on them. The
  // worker flag covers the moment after a cancel when the maps are empty but the worker hasn't
  // left yet.
  return registry.worker_running || !registry.queue.empty() || !registry.verifications.empty();
}

}  // namespace glimmerbox_core::server
