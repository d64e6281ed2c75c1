/*
 * Checks sql::in_transaction by counting album rows around work that fails after an insert and
 * work that succeeds. The helpers use the same connection as the transaction, so their writes
 * belong to it.
 */
#include "core/src/server/store/sql.h"

#include <gtest/gtest.h>

#include "core/src/server/store/store_fixture.h"

namespace glimmerbox_core::server::store {
namespace {

class InTransaction : public StoreTest {
 protected:
  std::int64_t albums() {
    return ok(sql::query_int64(store().conn(), "SELECT count(*) FROM albums"));
  }
  ApiResult<void> add_album(std::string_view id) {
    GX_TRY(sql::execute(store().conn(),
                        "INSERT INTO albums (album_id, name, created_at, updated_at, seq) "
                        "VALUES (?1, 'a', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z', 1)",
                        {id}));
    return {};
  }
};

// Work that fails after writing leaves nothing behind, and its own error is the answer; work
// that succeeds is committed.
TEST_F(InTransaction, CommitsOnlyWorkThatSucceeds) {
  const std::int64_t before = albums();
  const ApiResult<int> failed = sql::in_transaction(store().conn(), [&]() -> ApiResult<int> {
    // The insert comes before the failure, so that there is a row to roll back.
    GX_TRY(add_album("a1"));
    return std::unexpected(ApiError::conflict("changed my mind"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "changed my mind");
  EXPECT_EQ(albums(), before);

  const ApiResult<int> done = sql::in_transaction(store().conn(), [&]() -> ApiResult<int> {
    GX_TRY(add_album("a2"));
    return 7;
  });
  EXPECT_EQ(done, 7);
  // One more, not two: the row "a1" didn't come back with the second commit.
  EXPECT_EQ(albums(), before + 1);
  // The count alone can't show the commit, since a connection sees its own uncommitted rows.
  EXPECT_FALSE(store().conn().in_transaction());
}

}  // namespace
}  // namespace glimmerbox_core::server::store
