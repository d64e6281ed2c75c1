// The server state: the store lock's answers, refreshing the device states, opening a state.

#include <gtest/gtest.h>

#include <thread>

#include "core/src/hash.h"
#include "core/src/layout.h"
#include "core/src/log.h"
#include "core/src/rfc3339.h"
#include "core/src/server/store/uploads.h"
#include "tests/support/env.h"
#include "tests/support/server/server_fixture.h"
#include "tests/support/test_library.h"

namespace glimmerbox_core::server {
namespace {

// Closes the library once for each availability and checks that the refusal carries that
// availability's message, while code, status and retry advice stay the same.
TEST(LockStore, SaysWhyTheLibraryCantBeUsed) {
  ServedLibrary served;
  // The guard is a temporary that goes at the end of this statement, so the store lock is free
  // before the loop starts.
  EXPECT_TRUE(lock_store(served.state()));
  // The first case pairs a closed store with Open, which StoreSlot's invariant rules out, to reach
  // the fallback message.
  const std::vector<std::pair<LibraryAvailability, std::string>> cases = {
      {{LibraryAvailability::Open{}}, "the library isn't open"},
      {{LibraryAvailability::Away{"2026-01-01T00:00:00Z", "D:\\ went away"}}, "D:\\ went away"},
      {{LibraryAvailability::Disconnected{"2026-01-01T00:00:00Z", true}},
       "the library was disconnected on the desktop"},
  };
  for (const auto& [availability, message] : cases) {
    served.close_library(availability);
    // A refusal must not keep the lock: library_state below takes the same non-recursive mutex on
    // this thread.
    auto refused = lock_store(served.state());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "library_unavailable");
    EXPECT_EQ(refused.error().status(), 503);
    EXPECT_EQ(refused.error().retry(), RetryAdvice::Later);
    EXPECT_EQ(refused.error().message(), message);
    // The slot is free again.
    EXPECT_EQ(library_state(served.state()), availability);
  }
}

TEST(ReloadDevices, KeepsTheLastPhonesWhenTheIndexCantBeRead) {
  ServedLibrary served;
  glimmerbox_test::SimulatedPhone phone = served.paired_phone();
  const Uuid id = *parse_uuid_strict(phone.device_id());
  // Shows the phone was there beforehand, so finding it at the end means the entry was kept.
  ASSERT_TRUE(device_entry(served.state(), id));

  // reload_devices requires the store lock. Holding it to the end of the test is fine, as
  // device_entry takes only the device-states mutex.
  auto guard = lock_store(served.state());
  ASSERT_TRUE(guard);
  store::Store& store = store_of(*guard);
  // With the table renamed, reading the phones fails although the connection still works.
  ASSERT_TRUE(store.conn().execute("ALTER TABLE devices RENAME TO devices_elsewhere"));
  log::Capture capture;
  reload_devices(served.state(), store);
  EXPECT_EQ(std::ranges::count_if(capture.lines(),
                                  [](const std::string& line) {
                                    return line.find("couldn't read the phones for later") !=
                                           std::string::npos;
                                  }),
            1);
  EXPECT_TRUE(device_entry(served.state(), id));
}

TEST(OpenServerState, GivesTheStoresErrorForAnIndexThatDoesntOpen) {
  glimmerbox_test::UserDirs dirs;
  glimmerbox_test::TestLibrary library;
  glimmerbox_test::write_file(layout::index_path(library.layout()),
                              std::string(4096, 'x'));  // not an SQLite file
  http::Runtime runtime;
  auto state = open_server_state(runtime, library.layout(), {});
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().status(), 500) << state.error().message();
}

TEST(OpenServerState, ServesTheLibrarysOwnKey) {
  ServedLibrary served;
  const std::string key = served.state().public_key_hex();
  // 130 hex characters are 65 bytes: the 04 byte that marks an uncompressed point, then two
  // 32-byte coordinates.
  EXPECT_EQ(key.size(), 130u);
  EXPECT_TRUE(key.starts_with("04"));
  auto identity = identity::read_identity_key(served.library().layout());
  ASSERT_TRUE(identity);
  EXPECT_EQ(key, crypto::public_key_hex(*identity));
  EXPECT_EQ(served.state().library_id, served.library().layout().library_id);
  EXPECT_EQ(served.state().relay_endpoint(), std::nullopt);
}

TEST(OpenServerState, RecoversFromACrashBeforeServing) {
  glimmerbox_test::UserDirs dirs;
  glimmerbox_test::TestLibrary library;
  const std::string upload_id = uuid_text(*new_uuid());
  {
    // An upload whose check the crash cut short, with its one chunk in its staging file.
    http::Runtime runtime;
    auto state = open_server_state(runtime, library.layout(), {});
    ASSERT_TRUE(state);
    // Declared after the state, so it unlocks before the state goes at the end of the block, and
    // the second open starts with neither alive.
    auto guard = lock_store(*state);
    ASSERT_TRUE(guard);
    store::Store& store = store_of(*guard);
    const std::string sha256 = hash::sha256_hex("abcd");
    // The upload is one chunk, index 0, of 4 bytes, so the hash of "abcd" serves as both the
    // chunk's and the whole seal's.
    ASSERT_TRUE(store.conn().execute(fmt::format(
        "INSERT INTO uploads (upload_id, device_id, chunk_size, state, seal_size,"
        " seal_chunk_count, seal_sha256, created_at, updated_at) VALUES ('{0}', '{3}', 4,"
        " 'verifying', 4, 1, '{1}', '{2}', '{2}');"
        "INSERT INTO upload_chunks VALUES ('{0}', 0, 4, '{1}', '{2}')",
        upload_id, sha256, now_rfc3339(), uuid_text(*new_uuid()))));
    glimmerbox_test::write_file(store::upload_part_path(store, *parse_uuid(upload_id)), "abcd");
  }
  // Capturing starts before the second open because the message is logged during it.
  log::Capture capture;
  http::Runtime runtime;
  auto state = open_server_state(runtime, library.layout(), {});
  ASSERT_TRUE(state);
  EXPECT_TRUE(capture.contains("re-verifying uploads interrupted by a restart count=1"));
  // Its check was started again and ran to its end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits without the store lock, which the check needs to record its result. The check must
  // already be counted when open_server_state returns, or this loop would end at once; the
  // deadline turns a stuck check into a failure instead of a hang.
  while (state->upload_checks->in_flight != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto guard = lock_store(*state);
  ASSERT_TRUE(guard);
  EXPECT_EQ(*store_of(*guard).conn().query_text("SELECT state FROM uploads"), "verified");
}

TEST(UploadWriteGuards, HoldOneRequestPerChunkOfAnUploadAndForgetUploadsNoOneHolds) {
  // Declared before the claims so that it outlives them: each claim points back to it for its
  // release.
  UploadWriteGuards guards;
  const Uuid upload = *new_uuid();
  const Uuid other = *new_uuid();
  std::optional<UploadWriteGuards::Claim> first = guards.try_claim(upload, 3);
  ASSERT_TRUE(first);
  EXPECT_FALSE(guards.try_claim(upload, 3));
  std::optional<UploadWriteGuards::Claim> next_chunk = guards.try_claim(upload, 4);
  ASSERT_TRUE(next_chunk);
  // The same index of another upload is held apart from this one's.
  std::optional<UploadWriteGuards::Claim> elsewhere = guards.try_claim(other, 3);
  ASSERT_TRUE(elsewhere);
  // Three claims but two entries: one upload holds indexes 3 and 4, the other holds 3.
  EXPECT_EQ(guards.entries(), 2u);

  first.reset();
  // Index 3 is free again while index 4 keeps the upload's entry alive. This claim is a temporary,
  // released at once, so it doesn't count in the final check.
  EXPECT_TRUE(guards.try_claim(upload, 3));
  next_chunk.reset();
  elsewhere.reset();
  EXPECT_EQ(guards.entries(), 0u);
}

}  // namespace
}  // namespace glimmerbox_core::server
