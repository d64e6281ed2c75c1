// The library's loss and return, the periodic tasks, and what the desktop asks before an update.

#include "core/src/server/lifecycle.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/src/drives.h"
#include "core/src/identity.h"
#include "core/src/layout.h"
#include "core/src/log.h"
#include "core/src/rfc3339.h"
#include "core/src/server/phone_api/body_budget.h"
#include "core/src/server/phone_api/upload_checks.h"
#include "core/src/server/relay/relay.h"
#include "core/src/server/safekeeping/extra_copy.h"
#include "core/src/server/safekeeping/free_up.h"
#include "core/src/server/safekeeping/moved.h"
#include "core/src/server/safekeeping/phone_logs.h"
#include "core/src/server/store/contacts.h"
#include "core/src/server/store/derived.h"
#include "core/src/server/store/maintenance.h"
#include "core/src/server/store/phone_activity.h"

namespace glimmerbox_core::server {

namespace asio = boost::asio;

// ---- Periodic tasks ----

struct PeriodicTask::Control {
  explicit Control(asio::io_context& io) : io(&io), strand(asio::make_strand(io)), timer(strand) {}

  asio::io_context* io;
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;
  bool stopping = false;  // on the strand only
  std::promise<void> ended;
};

namespace {

// How often a stop looks again whether its task has ended, or the runtime under it stopped.
constexpr std::chrono::milliseconds kStopPoll{50};

asio::awaitable<void> run_periodically(std::shared_ptr<PeriodicTask::Control> control,
                                       ServerState state, std::chrono::milliseconds period,
                                       PeriodicJob job, std::string failure_message) {
  auto next = std::chrono::steady_clock::now();
  while (true) {
    control->timer.expires_at(next);
    boost::system::error_code ignored;
    co_await control->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (control->stopping) {
      break;
    }
    auto run = co_await http::run_blocking(state.runtime->blocking(), std::ref(job));
    if (!run) {
      log::warn(kLogTarget, failure_message, {{"error", run.error().message}});
    } else {
      spawn_upload_checks(state, *std::move(run));
    }
    if (control->stopping) {
      break;
    }
    next += period;
  }
}

}  // namespace

PeriodicTask::PeriodicTask(const ServerState& state, std::chrono::milliseconds period,
                           PeriodicJob job, std::string_view failure_message)
    : control_(std::make_shared<Control>(state.runtime->io())) {
  asio::co_spawn(control_->strand,
                 run_periodically(control_, clone_state(state), period, std::move(job),
                                  std::string(failure_message)),
                 [control = control_](const std::exception_ptr&) { control->ended.set_value(); });
}

PeriodicTask::~PeriodicTask() {
  stop();
}

void PeriodicTask::stop() {
  if (stopped_) {
    return;
  }
  stopped_ = true;
  asio::post(control_->strand, [control = control_] {
    control->stopping = true;
    control->timer.cancel();
  });
  // Once the io threads are stopped the task can't run to its end: it goes with the runtime.
  std::future<void> ended = control_->ended.get_future();
  while (ended.wait_for(kStopPoll) != std::future_status::ready) {
    if (control_->io->stopped()) {
      return;
    }
  }
}

std::unique_ptr<PeriodicTask> library_check_loop(const ServerState& state,
                                                 std::chrono::milliseconds period) {
  PeriodicJob job = [state = clone_state(state)] { return library_check_blocking(state); };
  return std::make_unique<PeriodicTask>(state, period, std::move(job), "library check panicked");
}

std::unique_ptr<PeriodicTask> maintenance_loop(const ServerState& state,
                                               std::chrono::milliseconds period) {
  PeriodicJob job = [state = clone_state(state)] { return maintenance_blocking(state); };
  return std::make_unique<PeriodicTask>(state, period, std::move(job), "maintenance task panicked");
}

std::vector<store::UploadCheck> library_check_blocking(const ServerState& state) {
  return state.check_library();
}

std::vector<store::UploadCheck> maintenance_blocking(const ServerState& state) {
  if (const auto& folder = state.config->phone_logs_dir) {
    // A failure here only matters to whoever reads the phones' logs; maintenance goes on.
    (void)phone_logs::prune_phone_logs(*folder, std::chrono::system_clock::now());
  }
  return state.run_maintenance();
}

void spawn_upload_checks(const ServerState& state, std::vector<store::UploadCheck> checks) {
  for (store::UploadCheck& check : checks) {
    spawn_upload_check(clone_state(state), std::move(check));
  }
}

// ---- The library going and coming ----

namespace {

// The errors of an identity check that couldn't read the library's folder which say that the
// library is no longer there: its folder or drive is gone (no such file, no such device), or the
// drive fails (an I/O error). ENOTDIR is a folder on the way to the marker replaced by a file;
// ESTALE a folder removed or replaced on a network share, or the share gone under its mount. Any
// other error (out of descriptors or memory, a permission being changed) says only that this
// process couldn't look: closing the store then would turn a passing shortage into a lost library.
constexpr std::array kLibraryGoneErrors = {ENOENT, ENODEV, ENXIO, EIO, ENOTDIR, ESTALE};

bool library_went_away(const layout::IdentityCheckFailure& failure) {
  // Read, and showing another library, a damaged marker or another drive.
  if (!failure.os_error) {
    return true;
  }
  return std::ranges::any_of(kLibraryGoneErrors, [&](int gone) {
    return *failure.os_error == std::error_condition(gone, std::generic_category());
  });
}

}  // namespace

std::vector<store::UploadCheck> ServerState::check_library() const {
  std::lock_guard lock(slot->mutex);
  StoreSlot& current = slot->slot;
  auto& availability = current.availability.value;
  if (std::holds_alternative<LibraryAvailability::Open>(availability)) {
    auto checked = layout::check_library_identity_detailed(current.layout);
    if (checked) {
      if (std::exchange(current.check_failing, false)) {
        log::info(kLogTarget, "the library can be checked again");
      }
      return {};
    }
    const std::string error = checked.error().error.display();
    if (!library_went_away(checked.error())) {
      // The store stays as it is: the next check that can look tells whether the library is
      // still there.
      if (!std::exchange(current.check_failing, true)) {
        log::warn(kLogTarget,
                  fmt::format("couldn't check the library: {}; keeping it open", error));
      }
      return {};
    }
    current.check_failing = false;
    log::warn(kLogTarget, "the library's drive went away; waiting for it to come back",
              {{"error", error}});
    const std::string since = now_rfc3339();
    upload_checks->stop = true;
    current.store.reset();
    devices_not_current(*this);
    current.availability.value = LibraryAvailability::Away{since, error};
    return {};
  }
  if (const auto* away = std::get_if<LibraryAvailability::Away>(&availability)) {
    return reopen_library(current, away->since);
  }
  auto& disconnected = std::get<LibraryAvailability::Disconnected>(availability);
  if (disconnected.drive_gone) {
    return reopen_library(current, disconnected.since);
  }
  // Disconnected on the desktop: it comes back by itself only once its drive was seen gone.
  if (!drives::library_drive_present(layout::library_place(current.layout))) {
    disconnected.drive_gone = true;
  }
  return {};
}

std::vector<store::UploadCheck> ServerState::reopen_library(StoreSlot& current,
                                                            std::string since) const {
  // A check of the old store still running could write into the library after the new store
  // was opened on it.
  if (upload_checks->in_flight.load() != 0) {
    return {};
  }
  const bool away = std::holds_alternative<LibraryAvailability::Away>(current.availability.value);
  const drives::LibrarySearch search =
      drives::find_library_again(layout::library_place(current.layout));
  if (const auto* missing = std::get_if<drives::Missing>(&search)) {
    if (missing->copy_at && away) {
      auto& reason = std::get<LibraryAvailability::Away>(current.availability.value);
      std::string text =
          fmt::format("{} holds a copy of the library on another drive, which isn't used",
                      path_text(*missing->copy_at));
      if (reason.message != text) {
        log::warn(kLogTarget, text);
        reason.message = std::move(text);
      }
    }
    return {};
  }
  const std::filesystem::path found = std::get<drives::Found>(search).root;

  const auto refuse = [&](std::string reason) -> std::vector<store::UploadCheck> {
    std::string text =
        fmt::format("the drive is back, but the library can't be opened: {}", reason);
    const auto* was = std::get_if<LibraryAvailability::Away>(&current.availability.value);
    if (!was || was->message != text) {
      log::warn(kLogTarget, text);
    }
    current.availability.value = LibraryAvailability::Away{std::move(since), std::move(text)};
    return {};
  };

  CoreResult<layout::LibraryLayout> opened = layout::open_library(found);
  if (!opened) {
    return refuse(ApiError::from_store_error(std::move(opened).error()).message());
  }
  if (opened->library_id != library_id) {
    return refuse(fmt::format("{} holds another library", path_text(found)));
  }
  {
    CoreResult<identity::IdentityKey> key = identity::read_identity_key(*opened);
    if (!key) {
      return refuse(key.error().display());
    }
    if (crypto::public_key_hex(*key) != crypto::public_key_hex(*identity)) {
      return refuse(
          fmt::format("the library at {} has another key than the one this desktop started with",
                      path_text(found)));
    }
  }
  identity::IndexMacKey mac_key = identity::index_mac_key(*identity, uuid_text(library_id));
  auto store = store::Store::open(*opened, config->clone(), std::move(mac_key));
  if (!store) {
    return refuse(store.error().message());
  }

  upload_checks->stop = false;
  reload_devices(*this, *store);
  std::vector<store::UploadCheck> checks = store::run_maintenance(*store, /*first_pass=*/true);
  log::info(kLogTarget, "the library is back; carrying on", {{"library", opened->root}});
  current.layout = *std::move(opened);
  current.store.reset();
  current.store.emplace(*std::move(store));
  current.availability.value = LibraryAvailability::Open{};
  return checks;
}

std::expected<void, ApiError> ServerState::disconnect_library(
    std::chrono::milliseconds wait) const {
  {
    std::lock_guard lock(slot->mutex);
    StoreSlot& current = slot->slot;
    if (current.store) {
      const std::string since = now_rfc3339();
      upload_checks->stop = true;
      current.store.reset();
      devices_not_current(*this);
      current.availability.value = LibraryAvailability::Disconnected{since, false};
      // A run of checks that couldn't look ends with the store it kept open.
      current.check_failing = false;
      log::info(kLogTarget, "library disconnected; its drive can be ejected");
    }
  }
  const auto start = std::chrono::steady_clock::now();
  while (upload_checks->in_flight.load() != 0) {
    if (std::chrono::steady_clock::now() - start > wait) {
      return std::unexpected(ApiError::internal(
          "a check of an uploaded file is still finishing; wait a moment before ejecting the "
          "drive"));
    }
    std::this_thread::sleep_for(kDisconnectPoll);
  }
  return {};
}

std::expected<void, ApiError> ServerState::reconnect_library() const {
  std::vector<store::UploadCheck> checks;
  {
    std::lock_guard lock(slot->mutex);
    StoreSlot& current = slot->slot;
    const auto& availability = current.availability.value;
    if (std::holds_alternative<LibraryAvailability::Open>(availability)) {
      return {};
    }
    std::string since = std::holds_alternative<LibraryAvailability::Away>(availability)
                            ? std::get<LibraryAvailability::Away>(availability).since
                            : std::get<LibraryAvailability::Disconnected>(availability).since;
    checks = reopen_library(current, std::move(since));
  }
  spawn_upload_checks(*this, std::move(checks));
  const LibraryAvailability now = library_state(*this);
  if (std::holds_alternative<LibraryAvailability::Open>(now.value)) {
    return {};
  }
  if (const auto* away = std::get_if<LibraryAvailability::Away>(&now.value)) {
    return std::unexpected(ApiError::library_unavailable(away->message));
  }
  return std::unexpected(ApiError::library_unavailable("the library's drive isn't plugged in"));
}

// ---- Maintenance and contact times ----

std::vector<store::UploadCheck> ServerState::run_maintenance() const {
  const UtcTime now(std::chrono::system_clock::now());
  store::MaintenanceRun run;
  {
    auto guard = lock_store(*this);
    if (!guard) {
      return {};
    }
    store::Store& store = store_of(*guard);
    const health::ContactTimes written = phones_last_heard(*this);
    if (health::record_phone_contacts(store, written)) {
      // Only what was written goes: a phone heard from meanwhile keeps its newer time.
      std::lock_guard lock(contact_times->mutex);
      for (const auto& [device_id, time] : written) {
        const auto entry = contact_times->times.find(device_id);
        if (entry != contact_times->times.end() && entry->second == time) {
          contact_times->times.erase(entry);
        }
      }
    }
    // A failed write keeps every time in memory for the next run.
    run = store::begin_maintenance(store, /*first_pass=*/false, now);
  }
  if (run.backup) {
    // Copying the index takes seconds in a large library: it runs without the store lock, so that
    // uploads and every other request go on meanwhile.
    const auto outcome = store::run_daily_backup(*run.backup, now);
    if (auto guard = lock_store(*this)) {
      store::record_backup(store_of(*guard), outcome, now);
    }
  }
  return std::move(run.checks);
}

void flush_contact_times(const ServerState& state) {
  // Serving has ended: a closed library or a failed write leaves nothing to do.
  (void)with_store(state, [&](store::Store& store) {
    return health::record_phone_contacts(store, phones_last_heard(state));
  });
}

// ---- Whether phones are busy ----

std::optional<std::string_view> ServerState::busy_reason(
    std::chrono::seconds upload_window, std::chrono::seconds contact_window) const {
  if (upload_checks->in_flight.load() != 0) {
    return "a phone's new files are being checked";
  }
  if (freeing_up_space(*free_up)) {
    return "a phone is freeing up space";
  }
  {
    std::lock_guard lock(last_phone_activity->mutex);
    const auto& at = last_phone_activity->at;
    if (at && std::chrono::steady_clock::now() - *at < contact_window) {
      return "a phone is talking to this PC";
    }
  }
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::int64_t cutoff_seconds = 0;
  std::optional<std::string> cutoff;
  if (!__builtin_sub_overflow(now.time_since_epoch().count(), upload_window.count(),
                              &cutoff_seconds)) {
    cutoff = format_rfc3339(std::chrono::sys_seconds(std::chrono::seconds(cutoff_seconds)));
  }
  if (!cutoff) {
    return "the clock can't be read";
  }
  auto guard = lock_store(*this);
  if (!guard) {
    return std::nullopt;
  }
  auto recent = browse::any_upload_since(store_of(*guard).conn(), *cutoff);
  if (!recent) {
    return "the index can't be read";
  }
  if (*recent) {
    return "phones are backing up";
  }
  return std::nullopt;
}

std::expected<ServerState, ApiError> open_server_state(http::Runtime& runtime,
                                                       layout::LibraryLayout layout,
                                                       ServerConfig config) {
  // A take-over cut short would leave every phone refused until it is run again: its steps are
  // made to be repeated, so it is finished here, before anything is served.
  GX_TRY(moved::finish_unfinished_take_over(layout, config));
  identity::IdentityKey key = GX_TRY(identity::ensure_identity_key(layout));
  identity::IndexMacKey mac_key = identity::index_mac_key(key, uuid_text(layout.library_id));
  // The thumbnail folders are listed for the first pass's derived-file check while the store
  // opens, whose check of the index's pages is the longest step of a start. Nothing writes a
  // derived file before that check: the store isn't in the slot yet.
  std::future<CoreResult<std::vector<std::string>>> derived_files = std::async(
      std::launch::async, [root = layout.root] { return store::list_derived_files(root); });
  store::Store opened = GX_TRY(store::Store::open(layout, config.clone(), std::move(mac_key)));
  // Crash recovery runs before the store is shared, so nothing else waits while it hashes files.
  std::vector<store::UploadCheck> checks =
      store::run_first_maintenance(opened, [&derived_files] { return derived_files.get(); });

  ServerState state;
  state.runtime = &runtime;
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
  state.listening_port = std::make_shared<std::atomic<std::uint16_t>>(0);
  state.extra_copy = std::make_shared<CopyProgress>();
  state.chunk_bodies = BodyBudget::create(kChunkBodyBudget);
  state.upload_writes = std::make_shared<UploadWriteGuards>();
  state.body_pieces = std::make_shared<PiecePool>();

  reload_devices(state, opened);
  {
    std::lock_guard lock(state.slot->mutex);
    state.slot->slot.store.emplace(std::move(opened));
  }
  spawn_upload_checks(state, std::move(checks));
  return state;
}

}  // namespace glimmerbox_core::server
