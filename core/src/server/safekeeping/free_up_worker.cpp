/*
 * Works through queued verifications by hashing stored files again and recording a result per
 * asset key. Control runs from the posted verification_worker through take_next and
 * run_verification to verify_item, which looks the item up, and verify_files, which reads it. The
 * registry is shared state behind its own mutex, held only for short steps. A cancelled
 * verification is recognised by its id no longer being registered, so code that needs the entry
 * looks it up again instead of keeping a pointer to it.
 */
#include "core/src/server/safekeeping/free_up_worker.h"

#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/src/hash.h"
#include "core/src/layout.h"
#include "core/src/log.h"
#include "core/src/rfc3339.h"
#include "core/src/server/store/blob_checks.h"
#include "core/src/server/store/browse.h"
#include "core/src/server/store/freed.h"
#include "core/src/server/safekeeping/free_up.h"

namespace glimmerbox_core::server {
namespace {

using Result = ItemResult::Result;

// Loaded afresh for each item, so a change takes effect from the next item on.
std::atomic<BeforeItemHook> before_item_hook{nullptr};

// Clears the worker flag when the worker leaves other than by finding the queue empty, so that
// the next verification starts a fresh worker.
class WorkerFlag {
 public:
  explicit WorkerFlag(VerificationRegistry& registry) : registry_(&registry) {}
  // Locks the registry's mutex itself, so it must not run while this thread already holds that
  // mutex.
  ~WorkerFlag() {
    if (!cleared_) {
      std::lock_guard lock(registry_->mutex);
      registry_->worker_running = false;
    }
  }
  WorkerFlag(const WorkerFlag&) = delete;
  WorkerFlag& operator=(const WorkerFlag&) = delete;
  // Called with the mutex still held, right after worker_running is set to false. Without it the
  // destructor would clear the flag a second time, possibly after a new worker had been started
  // and had set it.
  void cleared() { cleared_ = true; }

 private:
  VerificationRegistry* registry_;
  bool cleared_ = false;
};

// A copy of the registered data, so that the worker can go on without the mutex even if the entry
// is erased meanwhile.
struct Taken {
  Uuid id{};
  Uuid device_id{};
  std::vector<std::string> asset_keys;
};

// The next verification still registered, set running; none (with the flag cleared) when the
// queue is empty.
std::optional<Taken> take_next(VerificationRegistry& registry, WorkerFlag& flag) {
  std::lock_guard lock(registry.mutex);
  while (!registry.queue.empty()) {
    const Uuid id = registry.queue.front();
    registry.queue.pop_front();
    const auto found = registry.verifications.find(id);
    // An id can outlive its entry in the queue. With A and B queued and A no longer registered, A
    // is dropped and B is returned.
    if (found == registry.verifications.end()) {
      continue;
    }
    found->second.state = Verification::State::running;
    return Taken{id, found->second.device_id, found->second.asset_keys};
  }
  // The queue is found empty and the flag cleared under one hold of the mutex, so nothing can be
  // queued under that mutex between the two and be left without a worker.
  registry.worker_running = false;
  flag.cleared();
  return std::nullopt;
}

bool still_registered(VerificationRegistry& registry, const Uuid& id) {
  std::lock_guard lock(registry.mutex);
  return registry.verifications.contains(id);
}

void add_problem(VerificationRegistry& registry, FreeUpProblem problem) {
  std::lock_guard lock(registry.mutex);
  registry.problems.push_back(std::move(problem));
  // New problems go to the back, so the oldest are dropped first: one entry over the limit erases
  // just the front one.
  if (registry.problems.size() > kMaxFreeUpProblems) {
    registry.problems.erase(
        registry.problems.begin(),
        registry.problems.end() - static_cast<std::ptrdiff_t>(kMaxFreeUpProblems));
  }
}

ItemResult simple(Result result) {
  return ItemResult{result, std::nullopt, {}, std::nullopt};
}

ItemResult not_eligible(ItemResult::Reason reason) {
  return ItemResult{Result::not_eligible, std::nullopt, {}, reason};
}

// How one item ended.
enum class ItemEnd { recorded, stop, cancelled };

// The result and bytes count only when end is recorded; verify_item ignores them otherwise.
struct Decided {
  ItemEnd end = ItemEnd::recorded;
  ItemResult result;
  std::uint64_t bytes = 0;
};

Decided decided(ItemResult result, std::uint64_t bytes = 0) {
  return Decided{ItemEnd::recorded, std::move(result), bytes};
}

// Reads back every file of the item, with no lock held while hashing.
Decided verify_files(const ServerState& state, const Uuid& id, const std::string& key,
                     const std::filesystem::path& root,
                     const std::vector<store::FileToVerify>& files) {
  // An item with no file rows has nothing the desktop could vouch for: a phone must not delete
  // it on the strength of an empty check.
  if (files.empty()) {
    return decided(simple(Result::missing));
  }
  // Counts only files whose hash matched. If files of 10 and 20 bytes match and a third fails, the
  // item reports 30 bytes but lists no resources.
  std::uint64_t sum = 0;
  std::vector<VerifiedResource> resources;
  for (const store::FileToVerify& file : files) {
    // Asked before each file, so a cancellation takes effect between files and not in the middle
    // of a hash.
    if (!still_registered(*state.free_up, id)) {
      log::info(kFreeUpLogTarget, "a phone cancelled its verification", {{"id", uuid_text(id)}});
      return Decided{ItemEnd::cancelled, {}, 0};
    }
    if (!file.path) {
      return decided(simple(Result::missing), sum);
    }
    const auto path = browse::resolve_index_path(root, *file.path);
    if (!path) {
      return decided(simple(Result::missing), sum);
    }
    CoreResult<std::optional<std::string>> digest;
    {
      // The inner block limits this object's life to the hashing, which is why digest is declared
      // outside it.
      const FileWork counted(*state.upload_checks);
      digest = hash::sha256_file_hex(*path, &state.upload_checks->stop);
    }
    // Success without a digest means that hashing gave up on the stop flag. That says nothing
    // about the file, so the item must not be recorded as missing.
    if (digest && !*digest) {
      return Decided{ItemEnd::stop, {}, 0};
    }
    if (!digest) {
      // When the whole library has gone, every read fails; stopping here keeps intact items from
      // being reported as missing one by one.
      if (library_gone(state)) {
        return Decided{ItemEnd::stop, {}, 0};
      }
      log::warn(kFreeUpLogTarget, "a library file couldn't be read while verifying it",
                {{"key", key}, {"path", *path}, {"error", digest.error().display()}});
      return decided(simple(Result::missing), sum);
    }
    if (**digest != file.sha256) {
      log::error(
          kFreeUpLogTarget,
          "A LIBRARY FILE NO LONGER MATCHES ITS HASH: it changed on disk since it was stored",
          {{"key", key}, {"path", *path}, {"expected", file.sha256}, {"found", **digest}});
      const std::string now = now_rfc3339();
      add_problem(*state.free_up, FreeUpProblem{key, file.filename, path_text(*path), now});
      // The re-check finds it again later should this record fail.
      (void)with_store(state, [&](store::Store& store) {
        return recheck::record_blob_check(store, file.sha256, recheck::BlobProblem::changed, now);
      });
      return decided(simple(Result::mismatch), sum);
    }
    resources.push_back(VerifiedResource{file.sha256, file.role, file.size});
    // A negative size adds nothing; cast directly, -1 would become 18446744073709551615.
    sum += file.size > 0 ? static_cast<std::uint64_t>(file.size) : 0;
  }
  // Reached only when every file matched, so a single bad file denies the whole item.
  return decided(ItemResult{Result::verified, now_rfc3339(), std::move(resources), std::nullopt},
                 sum);
}

// One item: looked up under the store lock (a result decided there is recorded before the lock
// goes), then its files read without it.
ItemEnd verify_item(const ServerState& state, const Taken& taken, const std::string& key) {
  std::filesystem::path root;
  std::vector<store::FileToVerify> files;
  {
    auto guard = lock_store(state);
    if (!guard) {
      return ItemEnd::stop;
    }
    store::Store& store = store_of(*guard);
    if (!layout::check_library_identity(store.layout())) {
      return ItemEnd::stop;
    }
    auto item = store::item_to_verify(store, taken.device_id, key);
    std::optional<ItemResult> early;
    // A failed lookup costs only this item: it is recorded as missing and the run goes on.
    if (!item) {
      log::warn(kFreeUpLogTarget, "couldn't read an item to verify it",
                {{"key", key}, {"error", item.error().message()}});
      early = simple(Result::missing);
    } else if (item->eligibility == store::ItemToVerify::Eligibility::unknown) {
      early = not_eligible(ItemResult::Reason::unknown);
    } else if (item->eligibility == store::ItemToVerify::Eligibility::not_stored) {
      early = not_eligible(ItemResult::Reason::not_stored);
    } else if (item->eligibility == store::ItemToVerify::Eligibility::no_derived) {
      early = not_eligible(ItemResult::Reason::no_derived);
    }
    if (early) {
      record_item_result(*state.free_up, taken.id, key, *std::move(early), 0);
      return ItemEnd::recorded;
    }
    // Taken out while the guard is held, because the store must not be used once it is released.
    root = store.layout().root;
    files = std::move(item->files);
  }
  Decided outcome = verify_files(state, taken.id, key, root, files);
  // A stop is left for run_verification to record, and a cancelled item gets no result.
  if (outcome.end == ItemEnd::recorded) {
    record_item_result(*state.free_up, taken.id, key, std::move(outcome.result), outcome.bytes);
  }
  return outcome.end;
}

// Runs one verification to its end; false when it was cancelled meanwhile.
void run_verification(const ServerState& state, const Taken& taken) {
  log::info(kFreeUpLogTarget, "verifying items before a phone frees up space",
            {{"id", uuid_text(taken.id)}, {"items", taken.asset_keys.size()}});
  for (std::size_t i = 0; i < taken.asset_keys.size(); ++i) {
    if (const BeforeItemHook hook = before_item_hook.load()) {
      hook(taken.id, i);
    }
    const ItemEnd end = verify_item(state, taken, taken.asset_keys[i]);
    if (end == ItemEnd::cancelled) {
      return;
    }
    // With five keys and a stop at index 2, items 0 and 1 keep their results and 2, 3 and 4 become
    // unavailable. The verification is then still marked done.
    if (end == ItemEnd::stop) {
      // The library can't be read now: this item and every later one.
      for (std::size_t j = i; j < taken.asset_keys.size(); ++j) {
        record_item_result(*state.free_up, taken.id, taken.asset_keys[j],
                           simple(Result::unavailable), 0);
      }
      break;
    }
  }
  VerificationRegistry& registry = *state.free_up;
  std::lock_guard lock(registry.mutex);
  // The entry may have been removed since the last item, in which case there is nothing to mark.
  if (const auto found = registry.verifications.find(taken.id);
      found != registry.verifications.end()) {
    found->second.state = Verification::State::done;
    found->second.done_at = registry.clock();
  }
}

}  // namespace

void verification_worker(const ServerState& state) {
  // Declared before the loop so that an exception from a verification passes through its
  // destructor; ids still queued then wait for the next worker.
  WorkerFlag flag(*state.free_up);
  while (const std::optional<Taken> taken = take_next(*state.free_up, flag)) {
    run_verification(state, *taken);
  }
}

void spawn_verification_worker(ServerState state) {
  boost::asio::post(state.runtime->file_work(),
                    [state = std::move(state)] { verification_worker(state); });
}

// A worker that has already loaded the old hook may still call it after this returns.
void set_before_item_hook(BeforeItemHook hook) {
  before_item_hook.store(hook);
}

}  // namespace glimmerbox_core::server
