#pragma once
// The background check of a complete upload: the staging file is hashed without the store lock,
// then the result is recorded under it. Every check is counted in the state's UploadChecks from
// the moment it is spawned until its very last step, so that reopening or disconnecting the
// library can wait for it.

#include "core/src/server/state.h"
#include "core/src/server/store/uploads.h"

namespace glimmerbox_core::server {

// Counts the check in flight and queues it on the blocking pool; returns at once and reports
// nothing. A check that finds the library closed leaves the upload for the next opening; one
// whose recording fails leaves it sealed for the next maintenance pass. Takes no lock.
void spawn_upload_check(ServerState state, store::UploadCheck check);

// The check itself, on a blocking thread: takes the store lock after hashing. Lowers the count
// of checks in flight when it ends, whatever happened.
void upload_check_blocking(const ServerState& state, const store::UploadCheck& check);

}  // namespace glimmerbox_core::server
