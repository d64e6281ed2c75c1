#pragma once
// The background check of a complete upload: the staging file is hashed without the store lock,
// then the result is recorded under it. Every check is counted in the state's UploadChecks from
// the moment it is spawned until its very last step, so that reopening or disconnecting the
// library can wait for it. Checks run on the runtime's file-work pool, so that hashing large
// files never holds up a request's blocking step, the device check or the periodic tasks.

#include "core/src/server/state.h"
#include "core/src/server/store/uploads.h"

namespace glimmerbox_core::server {

// Counts the check in flight and queues it on the file-work pool; returns at once and reports
// nothing. A check beyond the pool's size waits in that pool's queue, counted all the while. A
// check that finds the library closed leaves the upload for the next opening; one whose recording
// fails leaves it sealed for the next maintenance pass. Takes no lock.
void spawn_upload_check(ServerState state, store::UploadCheck check);

// The check itself, on a file-work thread: takes the store lock after hashing. Lowers the count
// of checks in flight when it ends, whatever happened.
void upload_check_blocking(const ServerState& state, const store::UploadCheck& check);

// For tests only: called by every check on its file-work thread just before it hashes, so that a
// test can hold checks inside their hashing (on a latch of its own) while it looks at what else
// still runs. None unless a test installs one; installing none removes it.
using BeforeHashHook = void (*)(const store::UploadCheck& check);
void set_before_hash_hook(BeforeHashHook hook);

}  // namespace glimmerbox_core::server
