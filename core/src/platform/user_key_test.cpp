/*
 * Runs user_key() on real files below the folders that UserDirs sets up. The first call finds no
 * key and makes one; later calls read it back and take away rights that other accounts have on the
 * file or its folder. The tests follow both paths, then the race between several makers and the
 * refusal of a file of the wrong size.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "core/src/platform/files.h"
#include "tests/support/env.h"
#include "tests/support/temp_dir.h"

namespace glimmerbox_core::platform {
namespace {

using glimmerbox_test::read_file;
using glimmerbox_test::UserDirs;
using glimmerbox_test::write_file;

// Copies the bytes into a plain vector, which can be compared and kept after the UserKey has wiped
// its own.
std::vector<std::uint8_t> bytes_of(const UserKeyFound& found) {
  return {found.key.bytes().begin(), found.key.bytes().end()};
}

TEST(UserKey, IsMadeOnceAsAPrivateFileAndReadBack) {
  UserDirs dirs;
  const auto first = user_key();
  ASSERT_TRUE(first) << first.error().error.message();
  const auto path = user_key_path();
  EXPECT_EQ(path, dirs.folder().path() / "user" / "data" / "Glimmerbox" / "user.key");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 32);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  const auto again = user_key();
  ASSERT_TRUE(again);
  EXPECT_EQ(bytes_of(*first), bytes_of(*again));
  // Only the key is left in the folder, no temporary files.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);

  dirs.use_other_user();
  const auto other = user_key();
  ASSERT_TRUE(other);
  EXPECT_NE(bytes_of(*first), bytes_of(*other));
}

TEST(UserKey, AKeyOpenToOtherAccountsIsMadePrivateAndReported) {
  UserDirs dirs;
  const auto made = user_key();
  ASSERT_TRUE(made);
  // A key made by this very call is returned without a look at its modes, so nothing is reported.
  EXPECT_FALSE(made->loosened);
  const auto path = user_key_path();
  // Each case loosens the file, the folder or both, as a copy from elsewhere or a chmod would.
  struct Case {
    unsigned file_mode;
    unsigned folder_mode;
  };
  // Bits under 077 count as loose. 0602 & 077 leaves 02, so that file is tightened to 0600 while
  // its 0700 folder is left as it is.
  for (const auto& [file_mode, folder_mode] :
       {Case{0644, 0755}, Case{0640, 0700}, Case{0602, 0700}, Case{0600, 0777}}) {
    SCOPED_TRACE(::testing::Message() << std::oct << file_mode << " " << folder_mode);
    ASSERT_EQ(::chmod(path.c_str(), file_mode), 0);
    ASSERT_EQ(::chmod(path.parent_path().c_str(), folder_mode), 0);
    const auto found = user_key();
    ASSERT_TRUE(found) << found.error().error.message();
    EXPECT_EQ(bytes_of(*found), bytes_of(*made));
    ASSERT_TRUE(found->loosened);
    // The report holds the modes found before tightening: 0644 here, though the file is 0600 by
    // now.
    EXPECT_EQ(found->loosened->file_mode, file_mode);
    EXPECT_EQ(found->loosened->folder_mode, folder_mode);
    EXPECT_FALSE(found->loosened->error);
    EXPECT_EQ(glimmerbox_test::mode_of(path), 0600u);
    EXPECT_EQ(glimmerbox_test::mode_of(path.parent_path()), 0700u);

    const auto again = user_key();
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->loosened);
  }
}

TEST(UserKey, RacingProcessesAllGetTheWinnersKey) {
  UserDirs dirs;
  constexpr int kRacers = 8;
  // Sized before the threads start, so each one writes only its own slot and no lock is needed.
  std::vector<std::vector<std::uint8_t>> keys(kRacers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRacers; ++i) {
    threads.emplace_back([&keys, i] {
      // A failed call leaves its slot empty, which then differs from the key on disk and fails the
      // test.
      if (auto key = user_key()) {
        keys[i] = bytes_of(*key);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // Only one link to the key's name can succeed. The threads that lose get EEXIST, drop their own
  // key and read the winner's.
  const auto on_disk = read_file(user_key_path());
  for (const auto& key : keys) {
    EXPECT_EQ(std::string(key.begin(), key.end()), on_disk);
  }
}

TEST(UserKey, DamagedKeyFileIsReportedAndLeftAlone) {
  UserDirs dirs;
  // Lengths of 0, 5 and 34 bytes all miss the expected 32, so the size check refuses them before a
  // byte is read. Only a missing file leads to a new key; a damaged one must stay, as replacing it
  // would lose what is there.
  for (const std::string_view content : {std::string_view(""), std::string_view("short"),
                                         std::string_view("a key file that is far too long...")}) {
    write_file(user_key_path(), content);
    const auto key = user_key();
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().error, PlatformErrc::UserKeyDamaged);
    EXPECT_EQ(key.error().path, user_key_path());
    EXPECT_EQ(read_file(user_key_path()), content);
  }
}

}  // namespace
}  // namespace glimmerbox_core::platform
