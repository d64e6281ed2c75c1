// The background check of a complete upload: counted from the moment it is spawned until its
// last step, recorded under the store lock, and left for later when the library has gone.

#include "core/src/server/phone_api/upload_checks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/src/hash.h"
#include "core/src/layout.h"
#include "core/src/server/store/uploads.h"
#include "tests/support/server/server_fixture.h"

namespace glimmerbox_core::server {
namespace {

const std::string kFile = "the bytes of a small file";

// An upload of one chunk, sealed directly in the store: the check it hands back, and the upload.
store::UploadCheck sealed_upload(ServerState& state, const Uuid& upload) {
  const Uuid device = *parse_uuid("6a0c6f0e-5f4b-4c37-9b1e-0d2a61f0c001");
  auto guard = lock_store(state);
  EXPECT_TRUE(guard);
  store::Store& store = store_of(*guard);
  auto chunk = store::receive_chunk(store, device, upload, 0, state.config->chunk_size_min,
                                    hash::sha256_hex(kFile), hash::bytes_of(kFile));
  EXPECT_TRUE(chunk) << chunk.error().message();
  auto sealed = store::seal_upload(
      store, device, upload,
      store::Seal{kFile.size(), state.config->chunk_size_min, 1, hash::sha256_hex(kFile)});
  EXPECT_TRUE(sealed && sealed->check) << (sealed ? "no check" : sealed.error().message());
  return sealed && sealed->check ? *sealed->check : store::UploadCheck{};
}

bool settles(const ServerState& state) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (state.upload_checks->in_flight.load() != 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(UploadChecks, ACheckIsCountedUntilItHasRecordedItsResult) {
  ServedLibrary served;
  ServerState& state = served.state();
  const Uuid upload = *new_uuid();
  const store::UploadCheck check = sealed_upload(state, upload);
  {
    // With the store lock held the check can hash but not record: it stays counted.
    auto guard = lock_store(state);
    ASSERT_TRUE(guard);
    spawn_upload_check(clone_state(state), check);
    EXPECT_EQ(state.upload_checks->in_flight.load(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(state.upload_checks->in_flight.load(), 1u);
  }
  ASSERT_TRUE(settles(state));
  auto guard = lock_store(state);
  ASSERT_TRUE(guard);
  auto status = store::upload_status(store_of(*guard),
                                     *parse_uuid("6a0c6f0e-5f4b-4c37-9b1e-0d2a61f0c001"), upload);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->state, store::UploadState::Verified);
}

TEST(UploadChecks, ACheckThatFindsTheLibraryClosedLeavesTheUploadForLater) {
  ServedLibrary served;
  ServerState& state = served.state();
  const Uuid upload = *new_uuid();
  const store::UploadCheck check = sealed_upload(state, upload);
  served.close_library(
      LibraryAvailability{LibraryAvailability::Away{"now", "the drive went away"}});
  spawn_upload_check(clone_state(state), check);
  ASSERT_TRUE(settles(state));
  // Nothing was moved or deleted: the staging file waits for the check after the next opening.
  EXPECT_TRUE(std::filesystem::exists(check.path)) << check.path;
  EXPECT_FALSE(
      std::filesystem::exists(*layout::blob_path(served.library().layout(), check.sha256)));
}

}  // namespace
}  // namespace glimmerbox_core::server
