#include "core/src/server/store/removal.h"

#include "core/src/server/store/store.h"

namespace glimmerbox_core::server::removal {

ApiResult<ReconcileReport> reconcile_removed_list(store::Store& /*store*/) {
  return ReconcileReport{};
}

ApiResult<void> rewrite_removed_list(store::Store& /*store*/) {
  return {};
}

ApiResult<Deleted> purge_due(store::Store& /*store*/, UtcTime /*now*/) {
  return Deleted{};
}

}  // namespace glimmerbox_core::server::removal
