#pragma once
// The verification worker: one per served library at a time, on the runtime's pool for long file
// work, so that no phone's request waits behind its hashing. It re-reads every stored file of the
// items of each queued verification and records one result per item. Each hash is counted in
// the state's one counter of file work in flight and gives up on its stop flag, so that closing
// the library stops it and a disconnect never calls the drive free while it reads.

#include <cstddef>
#include <string_view>

#include "core/src/server/state.h"
#include "core/src/uuid.h"

namespace glimmerbox_core::server {

inline constexpr std::string_view kFreeUpLogTarget = "glimmerbox_core::server::free_up";

// Runs verifications until the queue is empty, then clears the worker flag (also when it ends by
// an exception). Takes the store lock and the registry's mutex, never both the other way round.
void verification_worker(const ServerState& state);

// Queues verification_worker on the file-work pool and returns at once; call it exactly when
// start_verification says so. Stopping the runtime waits for it.
void spawn_verification_worker(ServerState state);

// For tests only: called by the worker before each item (position counts from 0) with no lock
// held, so that a test can hold it between items. None unless a test installs one; installing
// none removes it.
using BeforeItemHook = void (*)(const Uuid& verification_id, std::size_t position);
void set_before_item_hook(BeforeItemHook hook);

}  // namespace glimmerbox_core::server
