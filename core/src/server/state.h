#pragma once
// The state of one served library, shared by every request, periodic job and desktop operation.
// A ServerState is copied freely: a copy shares every part with the state it came from, so a
// change made through one copy is seen through all.
//
// Locks. The store slot's mutex (the store lock, taken through lock_store) comes first; while it
// is held, at most one of the small mutexes (device keys, device states, contact times, last
// phone activity, free-up registry, the extra copy's progress) may be taken. Never two small
// mutexes at once, and never the store lock while a small one is held. The store is only ever used
// on the blocking pool, under the store lock, for a whole store operation.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/src/crypto.h"
#include "core/src/identity.h"
#include "core/src/layout.h"
#include "core/src/server/common/api_error.h"
#include "core/src/server/common/config.h"
#include "core/src/server/http/runtime.h"
#include "core/src/server/store/browse.h"
#include "core/src/server/store/maintenance.h"
#include "core/src/server/store/phone_activity.h"
#include "core/src/server/store/removal.h"
#include "core/src/server/store/store.h"
#include "core/src/server/store/uploads.h"
#include "core/src/uuid.h"

namespace glimmerbox_core::server {

// The parts of the state that belong to the subsystems above it: the state holds them and names
// what its operations answer, and only the subsystems build them.
class BodyBudget;
class CopyProgress;
class RelayCell;
struct CopyView;
struct FreeUpProblem;
struct HealthCheck;
struct PutBack;
struct RelayRequestError;
struct RelayStatus;
struct VerificationRegistry;
namespace pc_previews {
struct StatusCounts;
}  // namespace pc_previews

inline constexpr std::string_view kLogTarget = "glimmerbox_core::server";

inline constexpr std::uint64_t kPairingMaxAttempts = 10;
inline constexpr std::chrono::seconds kPairingWindow{60};
// The desktop's list of uploads under way shows those that changed this recently.
inline constexpr std::chrono::seconds kActiveUploadWindow{120};
// disconnect_library waits this long for upload checks still running.
inline constexpr std::chrono::milliseconds kDisconnectWait = std::chrono::seconds(30);

// Why the store is closed when it is.
struct LibraryAvailability {
  // Served: the store is present.
  struct Open {
    bool operator==(const Open&) const = default;
  };
  // The drive went away, or the library came back but couldn't be reopened. `since` is when the
  // library was lost and stays while `message`, the latest reason, changes.
  struct Away {
    std::string since;
    std::string message;
    bool operator==(const Away&) const = default;
  };
  // Closed on the desktop so that its drive can be ejected.
  struct Disconnected {
    std::string since;
    bool drive_gone = false;
    bool operator==(const Disconnected&) const = default;
  };
  std::variant<Open, Away, Disconnected> value;
  bool operator==(const LibraryAvailability&) const = default;
};

// Inside the store lock. Invariant: `store` is present exactly while `availability` is Open.
struct StoreSlot {
  layout::LibraryLayout layout;
  std::optional<store::Store> store;
  LibraryAvailability availability;
  // The latest library check couldn't look (out of descriptors, say) and kept the store open: a
  // run of such checks is logged once as it starts and once as it ends.
  bool check_failing = false;
};

// Upload checks spawned and not finished, and the flag that tells long file work to give up
// (set while the library is lost or disconnected). Both sequentially consistent.
struct UploadChecks {
  std::atomic<std::uint64_t> in_flight{0};
  std::atomic<bool> stop{false};
};

// Keeps the count of file work in flight raised while it lives: the workers' long file work
// counts beside the upload checks, so that the library's loss waits for it to give up.
class FileWork {
 public:
  explicit FileWork(UploadChecks& checks) : checks_(checks) { ++checks_.in_flight; }
  ~FileWork() { --checks_.in_flight; }
  FileWork(const FileWork&) = delete;
  FileWork& operator=(const FileWork&) = delete;

 private:
  UploadChecks& checks_;
};

// At most kPairingMaxAttempts pairing attempts in any kPairingWindow, for the whole library
// (requests through the relay included).
class PairingLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // The clock is the monotonic one unless a test gives its own.
  explicit PairingLimiter(Clock clock = {});

  // Records the attempt and answers true when it is allowed; a refused attempt is not recorded.
  [[nodiscard]] bool allow_attempt();

 private:
  Clock clock_;
  std::mutex mutex_;
  std::deque<std::chrono::steady_clock::time_point> attempts_;  // oldest first
};

// The sealing middleware's device keys: per phone, the stored public key text the key was
// derived from and the key. An entry is good only for that very text.
struct DeviceKeyCache {
  struct Entry {
    std::string public_key;
    crypto::Key32 key;
  };
  std::mutex mutex;
  std::map<Uuid, Entry> entries;
};

// The phones that hold a key, as the index last showed them. While `current`, the map holds
// exactly the usable rows of the open store (every change of a phone's row reloads it before
// its answer), so the device check answers from it without the store lock; without a store open
// it only tells what the phones were.
struct DeviceStates {
  std::mutex mutex;
  std::map<Uuid, store::KnownDevice> devices;
  bool current = false;
};

// When each phone last made an authenticated request (RFC 3339), gathered here and written to the
// index in bulk.
struct ContactTimes {
  std::mutex mutex;
  std::map<Uuid, std::string> times;
};

struct LastPhoneActivity {
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> at;
};

// Keeps apart the requests that write one upload's staging file, outside the store lock: one
// request at a time per chunk index, from the check before its first byte to its row. Requests
// for other indexes write other ranges of the file, so they go on side by side. An upload's
// entry goes when its last holder does.
class UploadWriteGuards {
 public:
  struct Entry {
    // Guarded by the guards' mutex.
    std::set<std::uint64_t> indexes;
    std::size_t holders = 0;
  };

  // One index of one upload, held until it goes.
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&& other) noexcept;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim();

   private:
    friend class UploadWriteGuards;
    Claim(UploadWriteGuards* guards, Uuid upload_id, std::uint64_t index,
          std::shared_ptr<Entry> entry);
    void release();

    UploadWriteGuards* guards_ = nullptr;
    Uuid upload_id_{};
    std::uint64_t index_ = 0;
    std::shared_ptr<Entry> entry_;
  };

  // Holds this index of the upload, unless another request holds it now. Never waits, so that
  // no thread is kept waiting by a request that itself needs a thread to finish.
  [[nodiscard]] std::optional<Claim> try_claim(const Uuid& upload_id, std::uint64_t index);
  // How many uploads have an entry now.
  [[nodiscard]] std::size_t entries() const;

 private:
  mutable std::mutex mutex_;
  std::map<Uuid, std::shared_ptr<Entry>> entries_;
};

// A streamed chunk body moves in pieces of this size.
inline constexpr std::size_t kBodyPieceSize = 1024 * 1024;
// Pieces kept for reuse once given back; beyond these a piece given back is freed.
inline constexpr std::size_t kBodyPiecesKept = 16;

// Buffers for the pieces of streamed bodies, reused from request to request, so that a chunk
// allocates none of its own while requests come at the pace the pool has seen before.
class PiecePool {
 public:
  class Piece {
   public:
    Piece() = default;
    Piece(Piece&& other) noexcept = default;
    Piece& operator=(Piece&& other) noexcept;
    Piece(const Piece&) = delete;
    Piece& operator=(const Piece&) = delete;
    ~Piece();

    [[nodiscard]] std::span<std::uint8_t> bytes() const {
      return {memory_.get(), memory_ ? kBodyPieceSize : 0};
    }

   private:
    friend class PiecePool;
    Piece(PiecePool* pool, std::unique_ptr<std::uint8_t[]> memory)
        : pool_(pool), memory_(std::move(memory)) {}

    PiecePool* pool_ = nullptr;
    std::unique_ptr<std::uint8_t[]> memory_;
  };

  [[nodiscard]] Piece take();
  // How many pieces wait for reuse.
  [[nodiscard]] std::size_t kept() const;

 private:
  void give_back(std::unique_ptr<std::uint8_t[]> memory);

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<std::uint8_t[]>> free_;
};

struct StoreCell {
  std::mutex mutex;
  StoreSlot slot;
};

// The phone that used a pairing token, and the name the desktop shows for it.
struct PairedPhone {
  Uuid device_id{};
  std::optional<std::string> name;
  bool operator==(const PairedPhone&) const = default;
};

class ServerState {
 public:
  // The runtime that serves the library; not owned (it outlives every state it serves).
  http::Runtime* runtime = nullptr;
  std::shared_ptr<StoreCell> slot;
  std::shared_ptr<const ServerConfig> config;
  std::shared_ptr<const identity::IdentityKey> identity;
  std::shared_ptr<DeviceKeyCache> device_keys;
  std::shared_ptr<DeviceStates> device_states;
  std::shared_ptr<UploadChecks> upload_checks;
  std::shared_ptr<VerificationRegistry> free_up;
  std::shared_ptr<PairingLimiter> pairing_limiter;
  std::shared_ptr<RelayCell> relay;
  std::shared_ptr<ContactTimes> contact_times;
  std::shared_ptr<LastPhoneActivity> last_phone_activity;
  // 0 until the listening socket is bound.
  std::shared_ptr<std::atomic<std::uint16_t>> listening_port;
  std::shared_ptr<CopyProgress> extra_copy;
  // The bytes of sealed bodies in flight, chunks and all others, server-wide (see
  // kChunkBodyBudget).
  std::shared_ptr<BodyBudget> chunk_bodies;
  std::shared_ptr<UploadWriteGuards> upload_writes;
  std::shared_ptr<PiecePool> body_pieces;
  Uuid library_id{};

  // A new QR pairing token (unused, good for ten minutes), optionally to take over a phone's
  // place and with the desktop's name for the phone to come. Blocking: takes the store lock.
  [[nodiscard]] std::expected<std::string, ApiError> create_pairing_token(
      std::optional<Uuid> replaces_device_id, std::optional<std::string> name) const;
  // Allows a phone that waits to be allowed; true when one changed. The device states follow
  // before the store lock is released. Blocking: takes the store lock.
  [[nodiscard]] std::expected<bool, ApiError> allow_device(const Uuid& device_id) const;
  // The identity key's public half, uncompressed, as 130 lowercase hex characters.
  [[nodiscard]] std::string public_key_hex() const;
  [[nodiscard]] std::optional<std::string> relay_endpoint() const;

  // ---- What the desktop does on the served library (desktop.cpp) ----
  // Each takes the store lock for the whole call (blocking) unless it says otherwise; a closed
  // library answers library_unavailable.

  // A pairing token for a code the phone types in; the phone then waits to be allowed.
  [[nodiscard]] std::expected<std::string, ApiError> create_code_pairing_token(
      std::optional<Uuid> replaces_device_id, std::optional<std::string> name) const;
  // Ends an unused token now; true when one changed.
  [[nodiscard]] std::expected<bool, ApiError> cancel_pairing_token(std::string_view token) const;
  // The phone that used the token, when one has.
  [[nodiscard]] std::expected<std::optional<PairedPhone>, ApiError> pairing_status(
      std::string_view token) const;
  // Removes a phone; true when one changed. The device states follow before the store lock is
  // released.
  [[nodiscard]] std::expected<bool, ApiError> revoke_device(const Uuid& device_id) const;
  [[nodiscard]] std::expected<std::vector<store::DeviceRow>, ApiError> devices() const;
  // The name the window shows for a phone (none: the phone's own), in one transaction.
  [[nodiscard]] std::expected<void, ApiError> rename_device(const Uuid& device_id,
                                                            std::optional<std::string> name) const;
  // Uploads under way that changed in the last kActiveUploadWindow, per phone.
  [[nodiscard]] std::expected<std::vector<browse::ActiveUpload>, ApiError> active_uploads() const;
  [[nodiscard]] std::expected<index_backup::BackupFile, ApiError> back_up_index_now() const;
  [[nodiscard]] std::expected<store::IndexBackupStatus, ApiError> index_backups() const;
  // The item's n-th stored file with its MIME type, or none.
  [[nodiscard]] std::expected<std::optional<browse::ServedFile>, ApiError> item_file(
      std::string_view asset_key, std::uint64_t n) const;
  // The item's thumbnail (`kind` "thumb") or preview ("preview"), or none.
  [[nodiscard]] std::expected<std::optional<browse::ServedFile>, ApiError> derived_file(
      std::string_view asset_key, std::string_view kind) const;
  // Moves stored items to recently removed for 30 days.
  [[nodiscard]] std::expected<removal::Removed, ApiError> remove_items(
      std::vector<std::string> asset_keys) const;
  // Brings removed items back; gives how many.
  [[nodiscard]] std::expected<std::uint64_t, ApiError> restore_items(
      std::vector<std::string> asset_keys) const;
  // Deletes removed items for good now (with every other item whose time is up).
  [[nodiscard]] std::expected<removal::Deleted, ApiError> delete_removed_now(
      std::vector<std::string> asset_keys) const;
  // The removed items, newest removal first.
  [[nodiscard]] std::expected<std::vector<removal::RemovedItem>, ApiError> recently_removed() const;
  // A removed item's thumbnail as a JPEG, or none.
  [[nodiscard]] std::expected<std::optional<browse::ServedFile>, ApiError> removed_item_thumb(
      std::string_view asset_key) const;
  // The current change number.
  [[nodiscard]] std::expected<std::int64_t, ApiError> library_seq() const;
  // How many stored items phones have freed.
  [[nodiscard]] std::expected<std::uint64_t, ApiError> freed_item_count() const;
  // The copy's drive is about to be ejected: copying stops and the copy shows as ejected. No
  // lock of the store; takes the copy's progress mutex.
  void eject_extra_copy() const;
  // Copy now, after an eject too. No lock of the store.
  void extra_copy_now() const;
  // The relay endpoint, or why the relay can't be asked. No lock.
  [[nodiscard]] std::expected<std::string, RelayRequestError> require_relay() const;
  // The asset keys of the album's stored items, newest first; not_found when there is no such
  // album.
  [[nodiscard]] std::expected<std::vector<std::string>, ApiError> album_items(
      std::string_view album_id) const;
  [[nodiscard]] std::expected<std::vector<browse::AlbumSummary>, ApiError> albums() const;
  // The album edits, each in one transaction. Adding gives the number of items added, creating
  // the new album's id.
  [[nodiscard]] std::expected<std::uint64_t, ApiError> add_to_album(
      std::string_view album_id, const std::vector<std::string>& asset_keys) const;
  [[nodiscard]] std::expected<std::string, ApiError> create_album(std::string_view name) const;
  [[nodiscard]] std::expected<void, ApiError> delete_album(std::string_view album_id) const;
  [[nodiscard]] std::expected<void, ApiError> rename_album(std::string_view album_id,
                                                           std::string_view name) const;
  // None sets the album back to its newest item.
  [[nodiscard]] std::expected<void, ApiError> set_album_cover(
      std::string_view album_id, std::optional<std::string_view> asset_key) const;
  // Gives the number of items taken out.
  [[nodiscard]] std::expected<std::uint64_t, ApiError> remove_from_album(
      std::string_view album_id, const std::vector<std::string>& asset_keys) const;
  // None when no stored item has the key.
  [[nodiscard]] std::expected<std::optional<browse::ItemDetails>, ApiError> item_details(
      std::string_view asset_key) const;
  // The timeline page after this change number, of at most `limit` items when given.
  [[nodiscard]] std::expected<browse::TimelinePage, ApiError> timeline(
      std::int64_t after_seq, std::optional<std::uint64_t> limit = std::nullopt) const;
  [[nodiscard]] std::expected<pc_previews::StatusCounts, ApiError> pc_preview_counts() const;
  // The health report now. No lock of the store of its own.
  [[nodiscard]] std::expected<std::vector<HealthCheck>, ApiError> health() const;
  // A copy of the recent free-up problems. Takes the free-up registry's mutex.
  [[nodiscard]] std::vector<FreeUpProblem> free_up_problems() const;
  // The extra copy's view, or none when no copy is kept. No lock of the store of its own.
  [[nodiscard]] std::expected<std::optional<CopyView>, ApiError> extra_copy_status() const;
  // Starts keeping an extra copy in `folder`. No lock of the store of its own.
  [[nodiscard]] std::expected<void, ApiError> start_extra_copy(
      const std::filesystem::path& folder) const;
  [[nodiscard]] std::expected<void, ApiError> stop_extra_copy() const;
  // Puts damaged or missing library files back from the extra copy.
  [[nodiscard]] std::expected<PutBack, ApiError> put_back_from_extra_copy() const;
  // The relay connection's status once the relay was started, none before. Takes the relay
  // cell's mutex.
  [[nodiscard]] std::expected<std::optional<RelayStatus>, ApiError> relay_status() const;
  // Asks the relay to withdraw the current pairing code (a failure to ask is logged); nothing
  // before the relay was started. Takes the relay cell's mutex.
  void withdraw_pairing_code() const;
  // The e-mail address of the relay account saved for the library. Takes the store lock only to
  // copy the layout.
  [[nodiscard]] std::expected<std::optional<std::string>, ApiError> account_email() const;

  // ---- The library going and coming (lifecycle.cpp) ----

  // One library check: closes the store when the library is no longer where it was, reopens it
  // when it came back. Gives the upload checks to start. Blocking: takes the store lock.
  [[nodiscard]] std::vector<store::UploadCheck> check_library() const;
  // Reopens the closed library if its folder holds the same library with the same key; else the
  // library stays away with a reason that says why. `slot` is the locked slot's contents (the
  // caller holds the store lock); `since` is when the library stopped being served.
  [[nodiscard]] std::vector<store::UploadCheck> reopen_library(StoreSlot& slot,
                                                               std::string since) const;
  // Closes the store so that the drive can be ejected, then waits up to `wait` for the upload
  // checks still running. Blocking: takes the store lock, and waits without it.
  [[nodiscard]] std::expected<void, ApiError> disconnect_library(
      std::chrono::milliseconds wait = kDisconnectWait) const;
  // Reopens a library that is away or was disconnected. Blocking: takes the store lock.
  [[nodiscard]] std::expected<void, ApiError> reconnect_library() const;
  // The periodic maintenance of the open store, with the phones' contact times written first.
  // Nothing while the library is closed. Blocking: takes the store lock, then the contact times.
  [[nodiscard]] std::vector<store::UploadCheck> run_maintenance() const;
  // What phones are doing that an update's restart would break, or none. Blocking: takes the
  // free-up registry, the last phone activity and the store lock, one after the other.
  [[nodiscard]] std::optional<std::string_view> busy_reason(
      std::chrono::seconds upload_window, std::chrono::seconds contact_window) const;
};

// A state that shares every part with this one.
[[nodiscard]] inline ServerState clone_state(const ServerState& state) {
  return state;
}

// The store lock held, with the open store inside. Released when the guard goes.
class StoreGuard {
 public:
  StoreGuard(std::unique_lock<std::mutex> lock, StoreSlot& slot)
      : lock_(std::move(lock)), slot_(&slot) {}

  [[nodiscard]] StoreSlot& slot() const { return *slot_; }

 private:
  std::unique_lock<std::mutex> lock_;
  StoreSlot* slot_;
};

// The store lock, or library_unavailable (503, retry later) with the reason the store is closed.
// Blocking; must not be called while a small mutex is held.
[[nodiscard]] std::expected<StoreGuard, ApiError> lock_store(const ServerState& state);
// The open store of a guard (lock_store hands out no other).
[[nodiscard]] store::Store& store_of(const StoreGuard& guard);
// lock_store, then exactly one operation with the open store, then the lock is released; a
// closed library answers lock_store's error. Blocking: takes the store lock.
template <typename Operation>
[[nodiscard]] auto with_store(const ServerState& state, Operation&& operation)
    -> std::invoke_result_t<Operation&, store::Store&> {
  const StoreGuard guard = GX_TRY(lock_store(state));
  return operation(store_of(guard));
}
// A copy of the served library's layout, whatever its availability. Takes the store lock.
[[nodiscard]] layout::LibraryLayout opened_library(const ServerState& state);
// Whether the library can't be used now (no store open, or its folder fails the identity check).
// Takes the store lock: never call it while holding it. Blocking.
[[nodiscard]] bool library_gone(const ServerState& state);
// A copy of the availability. Takes the store lock.
[[nodiscard]] LibraryAvailability library_state(const ServerState& state);
// A copy of the contact times. Takes the contact-times mutex.
[[nodiscard]] std::map<Uuid, std::string> phones_last_heard(const ServerState& state);
// Refreshes the device states from the store; on failure logs a warning and keeps the old ones.
// Requires the store lock (or a store not yet in the slot); takes the device-states mutex.
void reload_devices(const ServerState& state, store::Store& store);
// The store is closing: the device states stop answering for it. Takes the device-states mutex.
void devices_not_current(const ServerState& state);
// The phone's row from the device states while they are current, without the store lock. Takes
// the device-states mutex.
[[nodiscard]] std::optional<store::DeviceAuth> current_device(const ServerState& state,
                                                              const Uuid& device_id);
// A copy of one phone's entry in the device states. Takes the device-states mutex.
[[nodiscard]] std::optional<store::KnownDevice> device_entry(const ServerState& state,
                                                             const Uuid& device_id);

}  // namespace glimmerbox_core::server
