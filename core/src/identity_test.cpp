/*
 * Runs the identity key through its life against real files: made once, read back after a reopen,
 * raced for by several threads, locked to another user, damaged, missing, and asked for under a
 * wrong library id. The fixture gives each of its tests a fresh library in a temporary folder, and
 * the tests then compare public keys, since equal public halves mean the same scalar. Many of them
 * also compare the key file's bytes before and after, to prove that a failing call leaves the file
 * as it was. The last test needs no library and pins the derivation of the index MAC key to a
 * known answer.
 */
#include "core/src/identity.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/src/hash.h"
#include "core/src/key_protection.h"
#include "core/src/log.h"
#include "tests/support/env.h"
#include "tests/support/fake_mounts.h"
#include "tests/support/file_calls.h"
#include "tests/support/temp_dir.h"

namespace glimmerbox_core::identity {
namespace {

using glimmerbox_test::FakeMounts;
using glimmerbox_test::read_file;
using glimmerbox_test::TempDir;
using glimmerbox_test::UserDirs;
using glimmerbox_test::write_file;

// Looks at the folder's own entries, not at subfolders. Only the last extension counts, so a name
// such as "identity.key.tmp" matches.
bool has_temporary_files(const std::filesystem::path& folder) {
  return std::any_of(std::filesystem::directory_iterator(folder), {},
                     [](const auto& entry) { return entry.path().extension() == ".tmp"; });
}

class IdentityKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake ext4 mount is put over the temporary folder only when the drive check refuses what
    // really lies there, so the tests can run on such a file system too.
    if (auto drive = drives::check_drive(dir_.path());
        !drive && drive.error().is<CoreError::Refused>()) {
      mounts_.mount(dir_.path(), "ext4", std::nullopt);
    }
    auto made = layout::create_library(dir_ / "lib");
    ASSERT_TRUE(made) << made.error().display();
    layout_ = *made;
  }

  // The whole displayed error, prefix and path included; only the reason in the brackets differs
  // between the cases.
  std::string locked_text(const std::string& why) const {
    return fmt::format(
        "library unavailable: {} can't be unlocked by this Linux user ({}). It was made on another "
        "PC or by another user; phones paired there must be paired again here.",
        path_text(identity_key_path(layout_)), why);
  }

  UserDirs user_;
  TempDir dir_;
  FakeMounts mounts_;
  layout::LibraryLayout layout_;
};

TEST_F(IdentityKeys, AreMadeOnceAndReadBackAcrossRestarts) {
  log::Capture capture;
  const auto made = ensure_identity_key(layout_);
  ASSERT_TRUE(made) << made.error().display();
  const auto public_key = crypto::public_key_hex(*made);
  const auto file = read_file(identity_key_path(layout_));
  // What lies on disk is the protected form, which begins with these four bytes, not the bare
  // scalar.
  EXPECT_TRUE(file.starts_with("GXP1"));
  EXPECT_FALSE(has_temporary_files(layout::metadata_dir(layout_.root)));

  // A restart: the library opened again, the key asked for both ways.
  const auto reopened = layout::open_library(dir_ / "lib");
  ASSERT_TRUE(reopened);
  EXPECT_EQ(crypto::public_key_hex(*ensure_identity_key(*reopened)), public_key);
  EXPECT_EQ(crypto::public_key_hex(*read_identity_key(*reopened)), public_key);
  EXPECT_TRUE(identity_key_opens_here(*reopened));
  // Equal bytes show that neither asking again nor reading wrote the file anew.
  EXPECT_EQ(read_file(identity_key_path(layout_)), file);

  const auto lines = capture.lines();
  // Two calls of ensure_identity_key ran under this capture, but only the first made a key, so one
  // line is right.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const auto& line) {
                            return line.starts_with(
                                "INFO glimmerbox_core::identity: created the library's key pair "
                                "(identity.key)");
                          }),
            1);
}

TEST_F(IdentityKeys, AKeyMovedIntoPlaceDespiteAnErrorIsTheLibrarysKey) {
  log::Capture capture;
  // The lambda ends the life of `calls` before the key is read back, so the failure is set up for
  // the making alone.
  auto made = [&] {
    glimmerbox_test::FileCalls calls;
    // The folder is flushed after the file has its final name, so the maker gets an error although
    // the key is already in place.
    calls.fail(platform::FileCall::FlushFolder, layout::metadata_dir(layout_.root), EIO);
    return ensure_identity_key(layout_);
  }();
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(crypto::public_key_hex(*read_identity_key(layout_)), crypto::public_key_hex(*made));
  EXPECT_FALSE(has_temporary_files(layout::metadata_dir(layout_.root)));
  EXPECT_TRUE(capture.contains(
      "WARN glimmerbox_core::identity: identity.key moved into place, but finishing the move "
      "failed"));
}

TEST_F(IdentityKeys, RacingMakersAllAnswerTheKeyThatWon) {
  constexpr int kMakers = 8;
  std::vector<std::string> public_keys(kMakers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kMakers; ++i) {
    threads.emplace_back([&, i] {
      if (auto key = ensure_identity_key(layout_)) {
        // Each thread writes its own slot, so no lock is needed. A maker that fails leaves its
        // slot empty, and the comparison with the key on disk then fails.
        public_keys[i] = crypto::public_key_hex(*key);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // Read after every join, when no maker can still change the file.
  const auto on_disk = crypto::public_key_hex(*read_identity_key(layout_));
  for (const auto& key : public_keys) {
    EXPECT_EQ(key, on_disk);
  }
  EXPECT_FALSE(has_temporary_files(layout::metadata_dir(layout_.root)));
}

TEST_F(IdentityKeys, KeyOfAnotherUserCantBeUnlockedAndIsLeftAlone) {
  ASSERT_TRUE(ensure_identity_key(layout_));
  const auto file = read_file(identity_key_path(layout_));

  user_.use_other_user();
  const auto locked = locked_text("it was protected with another user's key, or it was changed");
  const auto ensured = ensure_identity_key(layout_);
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error().display(), locked);
  EXPECT_EQ(read_identity_key(layout_).error().display(), locked);
  EXPECT_FALSE(identity_key_opens_here(layout_));
  EXPECT_TRUE(identity_key_from_another_pc(layout_));
  // A key that can't be opened must not be replaced by a new one: its owner can still use it, as
  // the switch back shows.
  EXPECT_EQ(read_file(identity_key_path(layout_)), file);

  user_.use_first_user();
  EXPECT_TRUE(identity_key_opens_here(layout_));
  EXPECT_FALSE(identity_key_from_another_pc(layout_));
}

TEST_F(IdentityKeys, KeyFilesThatAreNoKeys) {
  write_file(identity_key_path(layout_), "junk");
  EXPECT_EQ(ensure_identity_key(layout_).error().display(),
            locked_text("the file doesn't hold protected data"));
  EXPECT_FALSE(identity_key_opens_here(layout_));
  EXPECT_TRUE(identity_key_from_another_pc(layout_));
  EXPECT_EQ(read_file(identity_key_path(layout_)), "junk");

  // Protected properly, but not a P-256 scalar: too short, zero, the group order itself.
  const std::vector<std::uint8_t> order =
      *hash::decode_hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  for (const auto& secret :
       {std::vector<std::uint8_t>(31, 1), std::vector<std::uint8_t>(32, 0), order}) {
    // Protected for the current user, so unlocking succeeds and the error can come only from the
    // check of the scalar.
    const auto blob = *key_protection::protect(secret);
    write_file(identity_key_path(layout_), std::string(blob.begin(), blob.end()));
    EXPECT_EQ(ensure_identity_key(layout_).error(),
              CoreError::crypto(CryptoError::InvalidPrivateKey));
    // It opens, which is all that this check asks.
    EXPECT_TRUE(identity_key_opens_here(layout_));
  }
}

TEST_F(IdentityKeys, ReadingNeverMakesAKey) {
  EXPECT_EQ(read_identity_key(layout_).error(),
            CoreError::unavailable(path_text(identity_key_path(layout_)) + " is missing"));
  EXPECT_FALSE(identity_key_opens_here(layout_));
  EXPECT_FALSE(identity_key_from_another_pc(layout_));
  EXPECT_FALSE(std::filesystem::exists(identity_key_path(layout_)));

  // A key file that can't be read is no sign of another PC.
  std::filesystem::create_directories(identity_key_path(layout_));
  // A folder now stands at the key's path: something exists there, but it can't be read as a file.
  EXPECT_FALSE(identity_key_from_another_pc(layout_));
  EXPECT_FALSE(identity_key_opens_here(layout_));
}

TEST_F(IdentityKeys, CheckTheLibraryFirst) {
  // Same folder, different id: the library found on disk is no longer the one asked for, and the
  // refusal must come before a key file is written.
  auto other = layout_;
  other.library_id = *parse_uuid_strict("0f6d1a54-9f4e-4d36-8c5e-2f1b8c2a7d10");
  EXPECT_TRUE(ensure_identity_key(other).error().is<CoreError::Unavailable>());
  EXPECT_TRUE(read_identity_key(other).error().is<CoreError::Unavailable>());
  EXPECT_FALSE(std::filesystem::exists(identity_key_path(layout_)));
}

TEST(IndexMacKey, IsHkdfOfTheScalarSaltedWithTheLibraryId) {
  std::vector<std::uint8_t> scalar(32);
  for (std::size_t i = 0; i < scalar.size(); ++i) {
    // The scalar is the bytes 1 to 32, a fixed input for the known answer below.
    scalar[i] = static_cast<std::uint8_t>(i + 1);
  }
  const auto key = *crypto::SecretKey::from_bytes(scalar);
  const auto mac_key = index_mac_key(key, "67e55044-10b1-426f-9247-bb680e5fe0c8");
  // A change of hash, salt, label or output length changes this value, and rows signed earlier
  // would then no longer check.
  EXPECT_EQ(hash::to_hex(mac_key.key().bytes()),
            "c4e334585a356c998a91ccfe1b591d99c4a0992c51c1b8b7c448c899eed32fba");
  // The same scalar under another library id must give another key.
  EXPECT_NE(hash::to_hex(index_mac_key(key, "0f6d1a54-9f4e-4d36-8c5e-2f1b8c2a7d10").key().bytes()),
            hash::to_hex(mac_key.key().bytes()));
  EXPECT_EQ(kIndexMacLabel.size(), 23u);
}

}  // namespace
}  // namespace glimmerbox_core::identity
