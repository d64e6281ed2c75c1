#pragma once
// Checks of complete uploads, each on a blocking thread of the server's runtime, counted in
// UploadChecks while they run.

#include "core/src/server/state.h"
#include "core/src/server/store/uploads.h"

namespace glimmerbox_core::server {

// Starts the check of one upload on the blocking pool and returns at once.
// Not built yet: the check isn't started; the upload is checked again at the next start.
void spawn_upload_check(ServerState state, store::UploadCheck check);

}  // namespace glimmerbox_core::server
