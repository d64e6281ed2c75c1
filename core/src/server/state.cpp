#include "core/src/server/state.h"

#include <cassert>
#include <utility>

#include "core/src/layout.h"
#include "core/src/log.h"
#include "core/src/rfc3339.h"
#include "core/src/server/store/maintenance.h"

namespace glimmerbox_core::server {

PairingLimiter::PairingLimiter(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) {
    clock_ = [] { return std::chrono::steady_clock::now(); };
  }
}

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

UploadWriteGuards::Claim::Claim(UploadWriteGuards* guards, Uuid upload_id, std::uint64_t index,
                                std::shared_ptr<Entry> entry)
    : guards_(guards), upload_id_(upload_id), index_(index), entry_(std::move(entry)) {}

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

void PiecePool::give_back(std::unique_ptr<std::uint8_t[]> memory) {
  std::lock_guard lock(mutex_);
  if (free_.size() < kBodyPiecesKept) {
    free_.push_back(std::move(memory));
  }
}

bool library_gone(const ServerState& state) {
  auto guard = lock_store(state);
  if (!guard) {
    return true;
  }
  return !layout::check_library_identity(store_of(*guard).layout()).has_value();
}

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
  lock.unlock();
  return std::unexpected(ApiError::library_unavailable(std::move(message)));
}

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
