#pragma once
// The worker that keeps the extra copy up to date: the thread "extra-copy" runs one round after
// another while the library is served. A round finds the copy's drive, gives way to phones that
// are uploading, copies every library file the copy lacks (each proven on the copy's drive),
// copies the key and marker files and a checked index snapshot, records when the copy was last
// complete, deletes from the copy only what the library deleted for good, and re-checks the
// copy's old files. What it is doing shows in the copy's progress cell.
//
// The store lock is held while the round reads the index and makes the snapshot, then only for
// short row updates; never while a file is read or written.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/src/rfc3339.h"
#include "core/src/server/safekeeping/extra_copy_files.h"
#include "core/src/server/state.h"

namespace glimmerbox_core::server::safekeeping {

// Fits the 15 bytes the system keeps of a thread's name.
inline constexpr const char* kExtraCopyThreadName = "extra-copy";
// An unfinished upload changed this recently makes the copy wait for phones.
inline constexpr std::chrono::seconds kPhonesQuiet{120};
// While copying, phones are looked at again before every this many files.
inline constexpr std::size_t kPhonesCheckEvery = 50;
// Between rounds the thread waits this many steps of this length, looking at its stop flag and
// the copy-now flag before each.
inline constexpr int kCopyWaitSteps = 60;
inline constexpr std::chrono::seconds kCopyWaitStep{1};
// The index snapshot a round makes in the library's incoming folder: this, a UUID, ".tmp".
inline constexpr std::string_view kSnapshotPrefix = "extra-copy-index-";
// The library's own files beside the index that the copy carries, in the order they are copied.
inline constexpr std::string_view kCopiedMetadataFiles[] = {
    "library.json", "identity.key",        "relay.key",
    "account.key",  "removed-phones.json", "removed-items.json"};
// None of those is anywhere near this large; a larger one isn't read into memory.
inline constexpr std::size_t kMetadataFileMaxBytes = 256 * 1024 * 1024;

// For tests: called before each chosen file of a round with its number (from 0) and its
// library-relative path, on the round's thread, holding no lock.
struct RoundHooks {
  std::function<void(std::size_t n, const std::string& path)> before_file;
};

// Whether phones are busy, so that copying waits: other file work runs, or an unfinished upload
// changed in the kPhonesQuiet before `now` (and, to be safe, when that can't be told). Requires
// the store lock.
[[nodiscard]] bool phones_busy(const ServerState& state, store::Store& store, UtcTime now);

// One round at `now` (the time written into every row it writes). Blocking: copies files.
// Must be called without the store lock.
RoundReport extra_copy_round(const ServerState& state, UtcTime now, const std::atomic<bool>& stop,
                             const RoundHooks& hooks = {});

// Logs what a round of the thread did, when it copied, deleted or found anything.
void report_round(const RoundReport& report);

// The thread's body: rounds until `stop` is set, the first at once; between rounds it waits
// unless the copy-now flag is set.
void extra_copy_thread(ServerState state, std::shared_ptr<const std::atomic<bool>> stop);

}  // namespace glimmerbox_core::server::safekeeping
