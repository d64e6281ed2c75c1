#include "core/src/server/store/blob_checks.h"

#include "core/src/base/try.h"
#include "core/src/layout.h"
#include "core/src/server/store/sql.h"
#include "core/src/server/store/store.h"

namespace glimmerbox_core::server::recheck {

ApiResult<void> record_blob_check(store::Store& store, std::string_view sha256,
                                  std::optional<BlobProblem> problem, std::string_view time) {
  GX_TRY(layout::check_library_identity(store.layout()));
  std::optional<std::string_view> word;
  if (problem) {
    word = *problem == BlobProblem::changed ? "changed" : "missing";
  }
  GX_TRY(store::sql::execute(
      store.conn(),
      "UPDATE blobs SET checked_at = ?1, check_problem = ?2 WHERE sha256 = ?3 AND state = 'stored'",
      {time, word, sha256}));
  return {};
}

}  // namespace glimmerbox_core::server::recheck
