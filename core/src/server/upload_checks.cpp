#include "core/src/server/upload_checks.h"

namespace glimmerbox_core::server {

void spawn_upload_check(ServerState /*state*/, store::UploadCheck /*check*/) {}

}  // namespace glimmerbox_core::server
