/*
 * Builds the state a served library runs on and gives the rest of the server locked access to it.
 * open_server_state finishes recovery, opens the store, fills the device cache and only then puts
 * the store into the shared slot. Its parts sit behind shared pointers, so copies of a ServerState
 * see the same slot, caches and counters, each guarded by its own mutex or atomic. Store work goes
 * through lock_store, whose guard keeps the slot locked, while device lookups read the cache and
 * don't wait for the store. Claims and pieces are move-only handles that return what they hold
 * when destroyed.
 */
#include "core/src/server/state.h"

#include <cassert>
#include <utility>

#include "core/src/log.h"
#include "core/src/rfc3339.h"
#include "core/src/server/lifecycle.h"
#include "core/src/server/moved.h"
#include "core/src/server/store/maintenance.h"

namespace glimmerbox_core::server {

// An empty clock falls back to the steady clock, which setting the system time doesn't move.
PairingLimiter::PairingLimiter(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) {
    clock_ = [] { return std::chrono::steady_clock::now(); };
  }
}

// Sliding window: attempts_ is in time order, so expired ones are dropped from the front. An
// attempt exactly kPairingWindow old no longer counts. A refused attempt isn't recorded, so
// repeated tries while refused don't lengthen the wait.
bool PairingLimiter::allow_attempt() {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  while (!attempts_.empty() && now - attempts_.front() >= kPairingWindow) {
    attempts_.pop_front();
  }
  if (attempts_.size() >= kPairingMaxAttempts) {
    return false;
  }
  attempts_.push_back(now);
  return true;
}

std::expected<ServerState, ApiError> open_server_state(http::Runtime& runtime,
                                                       layout::LibraryLayout layout,
                                                       ServerConfig config) {
  // A take-over cut short would leave every phone refused until it is run again: its steps are
  // made to be repeated, so it is finished here, before anything is served.
  GX_TRY(moved::finish_unfinished_take_over(layout, config));
  // The index MAC key is derived from the identity key and the library's id, and the store needs
  // it to open, so this order is fixed. `key` and `config` are moved into the state further down,
  // which is why the store gets a clone of the config.
  identity::IdentityKey key = GX_TRY(identity::ensure_identity_key(layout));
  identity::IndexMacKey mac_key = identity::index_mac_key(key, uuid_text(layout.library_id));
  store::Store opened = GX_TRY(store::Store::open(layout, config.clone(), std::move(mac_key)));
  // Crash recovery runs before the store is shared, so nothing else waits while it hashes files.
  std::vector<store::UploadCheck> checks = store::run_maintenance(opened, /*first_pass=*/true);

  ServerState state;
  state.runtime = &runtime;
  // Copied before `layout` is moved into the slot below.
  state.library_id = layout.library_id;
  state.slot = std::make_shared<StoreCell>();
  state.slot->slot.layout = std::move(layout);
  state.slot->slot.availability.value = LibraryAvailability::Open{};
  state.config = std::make_shared<const ServerConfig>(std::move(config));
  state.identity = std::make_shared<const identity::IdentityKey>(std::move(key));
  state.device_keys = std::make_shared<DeviceKeyCache>();
  state.device_states = std::make_shared<DeviceStates>();
  state.upload_checks = std::make_shared<UploadChecks>();
  state.free_up = std::make_shared<VerificationRegistry>();
  state.pairing_limiter = std::make_shared<PairingLimiter>();
  state.relay = std::make_shared<RelayCell>();
  state.contact_times = std::make_shared<ContactTimes>();
  state.last_phone_activity = std::make_shared<LastPhoneActivity>();
  // Stays 0 until start_serving stores the bound port.
  state.listening_port = std::make_shared<std::atomic<std::uint16_t>>(0);
  state.extra_copy = std::make_shared<CopyProgress>();
  state.chunk_bodies = BodyBudget::create(kChunkBodyBudget);
  state.upload_writes = std::make_shared<UploadWriteGuards>();
  state.body_pieces = std::make_shared<PiecePool>();

  // Must come before the move into the slot, which leaves `opened` moved-from. A failed read
  // doesn't fail the opening: the cache is just marked not current.
  reload_devices(state, opened);
  {
    std::lock_guard lock(state.slot->mutex);
    state.slot->slot.store.emplace(std::move(opened));
  }
  // Started last, when lock_store on this state already succeeds.
  spawn_upload_checks(state, std::move(checks));
  return state;
}

UploadWriteGuards::Claim::Claim(UploadWriteGuards* guards, Uuid upload_id, std::uint64_t index,
                                std::shared_ptr<Entry> entry)
    : guards_(guards), upload_id_(upload_id), index_(index), entry_(std::move(entry)) {}

// Clearing the source's guards_ makes its release() a no-op, so a claim is given up once.
// try_claim relies on this: the moved-from temporary is destroyed while mutex_ is still held, and
// a release there would lock it again.
UploadWriteGuards::Claim::Claim(Claim&& other) noexcept
    : guards_(std::exchange(other.guards_, nullptr)),
      upload_id_(other.upload_id_),
      index_(other.index_),
      entry_(std::move(other.entry_)) {}

UploadWriteGuards::Claim& UploadWriteGuards::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    release();
    guards_ = std::exchange(other.guards_, nullptr);
    upload_id_ = other.upload_id_;
    index_ = other.index_;
    entry_ = std::move(other.entry_);
  }
  return *this;
}

UploadWriteGuards::Claim::~Claim() {
  release();
}

// Each claim accounts for one index and one holder. With 3 and 7 of an upload claimed, holders is
// 2; releasing 3 leaves {7} and 1, and releasing 7 brings it to 0 and removes the upload's entry.
// The guards must outlive their claims, which point back to them.
void UploadWriteGuards::Claim::release() {
  if (guards_ == nullptr) {
    return;
  }
  {
    std::lock_guard lock(guards_->mutex_);
    entry_->indexes.erase(index_);
    if (--entry_->holders == 0) {
      guards_->entries_.erase(upload_id_);
    }
  }
  guards_ = nullptr;
  entry_.reset();
}

// Gives nothing when the index is already claimed for this upload. That refusal can't leave an
// empty entry behind: an entry created by this call has no indexes, so its claim succeeds.
std::optional<UploadWriteGuards::Claim> UploadWriteGuards::try_claim(const Uuid& upload_id,
                                                                     std::uint64_t index) {
  std::lock_guard lock(mutex_);
  std::shared_ptr<Entry>& entry = entries_[upload_id];
  if (!entry) {
    entry = std::make_shared<Entry>();
  }
  if (entry->indexes.contains(index)) {
    return std::nullopt;
  }
  entry->indexes.insert(index);
  ++entry->holders;
  return Claim(this, upload_id, index, entry);
}

std::size_t UploadWriteGuards::entries() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// This piece's own memory goes back to the pool before it takes over the other's.
PiecePool::Piece& PiecePool::Piece::operator=(Piece&& other) noexcept {
  if (this != &other) {
    if (pool_ != nullptr && memory_) {
      pool_->give_back(std::move(memory_));
    }
    pool_ = std::exchange(other.pool_, nullptr);
    memory_ = std::move(other.memory_);
  }
  return *this;
}

PiecePool::Piece::~Piece() {
  if (pool_ != nullptr && memory_) {
    pool_->give_back(std::move(memory_));
  }
}

// Reused memory still holds an earlier piece's bytes and new memory is uninitialised, so read only
// what has been written. The allocation happens outside the lock. The pool must outlive the piece.
PiecePool::Piece PiecePool::take() {
  {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      std::unique_ptr<std::uint8_t[]> memory = std::move(free_.back());
      free_.pop_back();
      return Piece(this, std::move(memory));
    }
  }
  return Piece(this, std::make_unique_for_overwrite<std::uint8_t[]>(kBodyPieceSize));
}

std::size_t PiecePool::kept() const {
  std::lock_guard lock(mutex_);
  return free_.size();
}

// Past kBodyPiecesKept the memory is freed instead, which bounds what an idle pool holds after a
// burst.
void PiecePool::give_back(std::unique_ptr<std::uint8_t[]> memory) {
  std::lock_guard lock(mutex_);
  if (free_.size() < kBodyPiecesKept) {
    free_.push_back(std::move(memory));
  }
}

// The first handle wins: a later call returns false and leaves it in place.
bool RelayCell::fill(RelayHandle handle) {
  std::lock_guard lock(mutex_);
  if (handle_) {
    return false;
  }
  handle_.emplace(std::move(handle));
  return true;
}

std::optional<RelayHandle> RelayCell::handle() const {
  std::lock_guard lock(mutex_);
  return handle_;
}

// On success the returned guard owns the lock, so other users of the slot wait until it is
// dropped. Otherwise the error text comes from the slot's availability.
std::expected<StoreGuard, ApiError> lock_store(const ServerState& state) {
  std::unique_lock lock(state.slot->mutex);
  StoreSlot& slot = state.slot->slot;
  if (slot.store) {
    return StoreGuard(std::move(lock), slot);
  }
  std::string message = std::visit(
      [](const auto& reason) -> std::string {
        using T = std::decay_t<decltype(reason)>;
        if constexpr (std::is_same_v<T, LibraryAvailability::Away>) {
          return reason.message;
        } else if constexpr (std::is_same_v<T, LibraryAvailability::Disconnected>) {
          return "the library was disconnected on the desktop";
        } else {
          return "the library isn't open";
        }
      },
      slot.availability.value);
  // The reason is read under the lock, since the slot may change once it is released.
  lock.unlock();
  return std::unexpected(ApiError::library_unavailable(std::move(message)));
}

// The reference is good only while `guard` lives.
store::Store& store_of(const StoreGuard& guard) {
  assert(guard.slot().store && "lock_store checked that the store is open");
  return *guard.slot().store;
}

layout::LibraryLayout opened_library(const ServerState& state) {
  std::lock_guard lock(state.slot->mutex);
  return state.slot->slot.layout;
}

LibraryAvailability library_state(const ServerState& state) {
  std::lock_guard lock(state.slot->mutex);
  return state.slot->slot.availability;
}

std::map<Uuid, std::string> phones_last_heard(const ServerState& state) {
  std::lock_guard lock(state.contact_times->mutex);
  return state.contact_times->times;
}

// Reads the store before taking the cache's mutex, then swaps in the whole map, so readers see the
// old set or the new one. On failure the old entries stay but are marked not current:
// current_device then gives nothing, while device_entry still answers from them.
void reload_devices(const ServerState& state, store::Store& store) {
  auto known = store.device_ids_with_keys();
  if (!known) {
    log::warn(kLogTarget, "couldn't read the phones for later",
              {{"error", known.error().message()}});
    devices_not_current(state);
    return;
  }
  std::map<Uuid, store::KnownDevice> devices;
  for (store::KnownDevice& device : *known) {
    // Copied first, because `device` is moved from in the same call that uses its id as the key.
    const Uuid id = device.device_id;
    devices.insert_or_assign(id, std::move(device));
  }
  std::lock_guard lock(state.device_states->mutex);
  state.device_states->devices = std::move(devices);
  state.device_states->current = true;
}

void devices_not_current(const ServerState& state) {
  std::lock_guard lock(state.device_states->mutex);
  state.device_states->current = false;
}

// Nothing means either an unknown device or a cache that isn't current; the two look the same to
// the caller.
std::optional<store::DeviceAuth> current_device(const ServerState& state, const Uuid& device_id) {
  std::lock_guard lock(state.device_states->mutex);
  if (!state.device_states->current) {
    return std::nullopt;
  }
  const auto found = state.device_states->devices.find(device_id);
  if (found == state.device_states->devices.end()) {
    return std::nullopt;
  }
  return found->second.auth;
}

// Unlike current_device, this ignores `current`, so the entry may be out of date.
std::optional<store::KnownDevice> device_entry(const ServerState& state, const Uuid& device_id) {
  std::lock_guard lock(state.device_states->mutex);
  const auto found = state.device_states->devices.find(device_id);
  if (found == state.device_states->devices.end()) {
    return std::nullopt;
  }
  return found->second;
}

std::expected<std::string, ApiError> ServerState::create_pairing_token(
    std::optional<Uuid> replaces_device_id, std::optional<std::string> name) const {
  // Views the parameter `name`, which lives until this function returns.
  const std::optional<std::string_view> name_view =
      name ? std::optional<std::string_view>(*name) : std::nullopt;
  return with_store(*this, [&](store::Store& store) {
    return store.create_pairing_token(replaces_device_id, /*by_code=*/false, name_view,
                                      std::chrono::system_clock::now());
  });
}

std::expected<bool, ApiError> ServerState::allow_device(const Uuid& device_id) const {
  return with_store(*this, [&](store::Store& store) {
    auto changed = store.allow_pending_phone(device_id);
    // Tests that the store call succeeded, not the bool it carries, so the cache is reloaded even
    // when the answer is false. The reload runs with the store in hand, so it takes the store as
    // an argument rather than locking it again.
    if (changed) {
      reload_devices(*this, store);
    }
    return changed;
  });
}

std::string ServerState::public_key_hex() const {
  return crypto::public_key_hex(*identity);
}

std::optional<std::string> ServerState::relay_endpoint() const {
  return config->relay_endpoint;
}

}  // namespace glimmerbox_core::server
