#include "core/src/server/phone_api/upload_checks.h"

#include <atomic>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/src/log.h"
#include "core/src/server/store/verification.h"

namespace glimmerbox_core::server {
namespace {

std::atomic<BeforeHashHook> before_hash_hook{nullptr};

// Lowers the count as the check's last action, however it ends.
class InFlight {
 public:
  explicit InFlight(UploadChecks& checks) : checks_(&checks) {}
  ~InFlight() { checks_->in_flight.fetch_sub(1); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  UploadChecks* checks_;
};

}  // namespace

void upload_check_blocking(const ServerState& state, const store::UploadCheck& check) {
  const InFlight counted(*state.upload_checks);
  if (const BeforeHashHook hook = before_hash_hook.load()) {
    hook(check);
  }
  const store::StagingHash result = store::hash_staging_file(check, &state.upload_checks->stop);
  auto guard = lock_store(state);
  if (!guard) {
    // The library went away meanwhile; the row is left as it is, and the next opening checks
    // the upload again.
    return;
  }
  if (auto recorded = store::verify_upload(store_of(*guard), check, result); !recorded) {
    log::warn(kLogTarget, "verification could not finish; will retry",
              {{"upload_id", uuid_text(check.upload_id)}, {"error", recorded.error().message()}});
  }
}

void spawn_upload_check(ServerState state, store::UploadCheck check) {
  // Counted before it is queued, so that a reopen or a disconnect sees it at once.
  state.upload_checks->in_flight.fetch_add(1);
  boost::asio::post(state.runtime->file_work(),
                    [state = std::move(state), check = std::move(check)] {
                      upload_check_blocking(state, check);
                    });
}

void set_before_hash_hook(BeforeHashHook hook) {
  before_hash_hook.store(hook);
}

}  // namespace glimmerbox_core::server
