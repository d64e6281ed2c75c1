#pragma once
// The served library's periodic tasks: the library check, which follows the library's drive as
// it goes and comes, and the maintenance of the open store; and writing the phones' contact
// times when serving ends.
//
// A periodic task is a coroutine on the runtime's io threads that runs its job on the blocking
// pool and waits for it, so two runs of one task never overlap. Its owner (whoever serves the
// library) stops it explicitly, before the runtime stops: a task holds a copy of the state, the
// state never holds a task.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "core/src/server/state.h"
#include "core/src/server/store/uploads.h"

namespace glimmerbox_core::server {

// Builds the state of a library about to be served: loads (or makes) the identity key, opens the
// store, runs its crash recovery, reads the phones, puts the store into the slot and starts the
// checks of the uploads that recovery found unchecked. Blocking. The runtime must outlive the
// state.
[[nodiscard]] std::expected<ServerState, ApiError> open_server_state(http::Runtime& runtime,
                                                                     layout::LibraryLayout layout,
                                                                     ServerConfig config);

inline constexpr std::chrono::milliseconds kLibraryCheckPeriod = std::chrono::seconds(3);
inline constexpr std::chrono::milliseconds kMaintenancePeriod = std::chrono::seconds(60);
// disconnect_library looks this often whether the upload checks have ended.
inline constexpr std::chrono::milliseconds kDisconnectPoll{50};
// What the desktop host asks busy_reason with before installing an update.
inline constexpr std::chrono::seconds kUpdateUploadWindow{600};
inline constexpr std::chrono::seconds kUpdateContactWindow{60};

// One run of a periodic task; gives the upload checks to start. May throw: the task logs that
// and goes on.
using PeriodicJob = std::function<std::vector<store::UploadCheck>()>;

// A job run at once and then every period (runs that fall behind follow each other without a
// pause), on the state's runtime, until stopped. A job that throws is logged as a warning with
// `failure_message` and its text; the next run comes as planned. The upload checks a run gives
// are started for the state.
class PeriodicTask {
 public:
  PeriodicTask(const ServerState& state, std::chrono::milliseconds period, PeriodicJob job,
               std::string_view failure_message);
  // Stops.
  ~PeriodicTask();
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  // Ends the task and waits until it has ended; a run in progress finishes first. Call it before
  // the runtime stops (a task whose io threads are gone can't end; it then goes with the runtime)
  // and not from one of the runtime's threads. Idempotent.
  void stop();

  struct Control;

 private:
  std::shared_ptr<Control> control_;
  bool stopped_ = false;
};

// The library check every `period` (library_check_blocking), logged "library check panicked"
// when a run fails.
[[nodiscard]] std::unique_ptr<PeriodicTask> library_check_loop(
    const ServerState& state, std::chrono::milliseconds period = kLibraryCheckPeriod);
// Maintenance every `period` (maintenance_blocking), logged "maintenance task panicked".
[[nodiscard]] std::unique_ptr<PeriodicTask> maintenance_loop(
    const ServerState& state, std::chrono::milliseconds period = kMaintenancePeriod);

// The jobs of the two tasks. Blocking.
[[nodiscard]] std::vector<store::UploadCheck> library_check_blocking(const ServerState& state);
// Tidies the phone logs (when the configuration has a folder for them), then maintenance.
[[nodiscard]] std::vector<store::UploadCheck> maintenance_blocking(const ServerState& state);

// Starts a check for each upload, in order.
void spawn_upload_checks(const ServerState& state, std::vector<store::UploadCheck> checks);

// Writes the phones' contact times to the index once serving has ended; nothing when the
// library is closed. Blocking: takes the store lock, then the contact times.
void flush_contact_times(const ServerState& state);

}  // namespace glimmerbox_core::server
