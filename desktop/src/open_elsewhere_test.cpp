/*
 * Runs the copying, the folder checks and the tidying on a real file system and judges them by
 * what lies on disk afterwards: content, inode, modification time, mode and owner. Tests write a
 * source into the library folder, call copy_for_open_elsewhere and look at the path or the error
 * text it returns. Planted links lead to a victim file outside, whose bytes must stay the same. A
 * full disk and a folder that can't be removed are hard to bring about, so they are passed in as
 * error codes instead.
 */
#include "desktop/src/open_elsewhere.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/src/log.h"
#include "core/src/platform/files.h"
#include "tests/support/env.h"
#include "tests/support/temp_dir.h"

namespace glimmerbox_desktop::open_elsewhere {
namespace {

namespace fs = std::filesystem;
using glimmerbox_test::mode_of;
using glimmerbox_test::read_file;
using glimmerbox_test::TempDir;
using glimmerbox_test::UserDirs;
using glimmerbox_test::write_file;

// The first 16 characters of the two keys differ, so they name different subfolders; the rest is
// cut off.
constexpr std::string_view kKeyA = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kKeyB = "fedcba9876543210fedcba9876543210";

// Tells a reused copy from a replaced one. A rename brings in another inode, while a write in
// place keeps the inode and moves the modification time.
struct Stamp {
  ino_t inode = 0;
  timespec modified{};
};

Stamp stamp_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_ino, st.st_mtim};
}

bool same(const Stamp& a, const Stamp& b) {
  return a.inode == b.inode && a.modified.tv_sec == b.modified.tv_sec &&
         a.modified.tv_nsec == b.modified.tv_nsec;
}

class OpenElsewhereTest : public ::testing::Test {
 protected:
  UserDirs dirs_;
  TempDir library_;
};

TEST_F(OpenElsewhereTest, CopiesReusesByEqualSizeAndReplacesOtherwise) {
  const fs::path source = library_ / "2024" / "IMG 0001.jpg";
  write_file(source, "first");

  struct Step {
    const char* what;
    const char* source_bytes;  // written to the source before the open; null: unchanged
    const char* copy_bytes;    // written over the copy before the open; null: untouched
    bool copies;               // a fresh copy (new inode) is expected
    const char* expected;      // the copy's content afterwards
  };
  // The rows run in order on the same files, each starting from what the row before left. A copy
  // of 21 bytes against a source of 5 is replaced, 5 against 5 is kept although the letters
  // differ, and 5 against 7 is replaced.
  const Step steps[] = {
      {"first open copies", nullptr, nullptr, true, "first"},
      {"second open reuses the copy", nullptr, nullptr, false, "first"},
      {"a copy whose size changed is replaced", nullptr, "edited by another app", true, "first"},
      {"a change of the same size isn't noticed", nullptr, "FIRST", false, "FIRST"},
      {"a source of another size is copied again", "second!", nullptr, true, "second!"},
  };
  const fs::path expected_target = open_elsewhere_dir() / "0123456789abcdef" / "IMG 0001.jpg";
  std::optional<Stamp> before;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.source_bytes != nullptr)
      write_file(source, step.source_bytes);
    if (step.copy_bytes != nullptr) {
      write_file(expected_target, step.copy_bytes);
      // Writing over the copy changes its stamp, so it is taken again here; otherwise the edit
      // itself would look like a fresh copy.
      before = stamp_of(expected_target);
    }
    auto copy = copy_for_open_elsewhere(source, kKeyA);
    ASSERT_TRUE(copy.has_value()) << copy.error();
    EXPECT_EQ(*copy, expected_target);
    EXPECT_EQ(read_file(*copy), step.expected);
    const Stamp now = stamp_of(*copy);
    // The first row has no earlier stamp, so its path, content and mode are checked but not its
    // `copies` flag.
    if (before) {
      EXPECT_EQ(!same(*before, now), step.copies);
    }
    EXPECT_EQ(mode_of(*copy) & 0777, 0600u);
    before = now;
  }
}

TEST_F(OpenElsewhereTest, FilesOfOneNameInTwoItemsLandApartInPrivateFolders) {
  write_file(library_ / "a" / "clip.mov", "a");
  write_file(library_ / "b" / "clip.mov", "bb");
  auto first = copy_for_open_elsewhere(library_ / "a" / "clip.mov", kKeyA);
  auto second = copy_for_open_elsewhere(library_ / "b" / "clip.mov", kKeyB);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->parent_path(), second->parent_path());
  EXPECT_EQ(read_file(*first), "a");
  EXPECT_EQ(read_file(*second), "bb");
  for (const fs::path& folder :
       {open_elsewhere_dir(), first->parent_path(), second->parent_path()}) {
    struct stat st {};
    // lstat reports on a link itself, so a link to a private folder would fail the S_ISDIR check.
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    EXPECT_EQ(st.st_uid, ::geteuid()) << folder;
  }
}

TEST_F(OpenElsewhereTest, ALargeVideoIsCopiedToDiskWhateverTheRuntimeFolderHolds) {
  // A runtime folder with no room at all: the copy must not need it.
  const fs::path runtime = dirs_.folder() / "small-runtime";
  fs::create_directories(runtime);
  // A file with this name keeps a folder of the same name from being made, so a copy routed
  // through the runtime folder would fail.
  write_file(runtime / "Glimmerbox", "a file where a folder would go");
  glimmerbox_test::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", runtime.c_str());
  const fs::path cache = dirs_.folder() / "cache";
  env.set("XDG_CACHE_HOME", cache.c_str());

  // A 2 GiB video, sparse in the library so that only the copy takes the space.
  constexpr std::uintmax_t kSize = 2ull << 30;
  const fs::path source = library_ / "2024" / "long video.mov";
  write_file(source, "");
  // 2ull << 30 is 2147483648 bytes, one more than a signed 32-bit integer holds. The hole reads as
  // zeros, which copy_into writes out in full, so the disk needs that much free space.
  fs::resize_file(source, kSize);
  auto copy = copy_for_open_elsewhere(source, kKeyA);
  ASSERT_TRUE(copy.has_value()) << copy.error();
  EXPECT_EQ(*copy, cache / "Glimmerbox" / "open" / "0123456789abcdef" / "long video.mov");
  EXPECT_EQ(fs::file_size(*copy), kSize);
  EXPECT_EQ(mode_of(cache / "Glimmerbox" / "open") & 07777, 0700u);
  fs::remove(*copy);
  fs::remove(source);

  // A full disk says so, and where.
  EXPECT_EQ(copy_failure_text(std::make_error_code(std::errc::no_space_on_device), cache),
            "couldn't copy the file: there isn't enough free space for the copy in " +
                cache.string() + ". Free some space on that disk and try again.");
  EXPECT_EQ(copy_failure_text(std::make_error_code(std::errc::io_error), cache),
            "couldn't copy the file: Input/output error");
}

TEST_F(OpenElsewhereTest, ShortKeysAndNamelessPaths) {
  write_file(library_ / "x.jpg", "x");
  auto copy = copy_for_open_elsewhere(library_ / "x.jpg", "abc");
  ASSERT_TRUE(copy.has_value()) << copy.error();
  EXPECT_EQ(copy->parent_path().filename(), "abc");
  // Appending an empty part leaves a trailing separator, so filename() is empty. That check comes
  // before any folder is made.
  EXPECT_EQ(copy_for_open_elsewhere(library_.path() / "", kKeyA).error(), "the file has no name");
  // The source's size is read before the copying starts, so the text names the source and not the
  // copy.
  EXPECT_EQ(copy_for_open_elsewhere(library_ / "missing.jpg", kKeyA).error(),
            "couldn't read " + (library_ / "missing.jpg").string() + ": No such file or directory");
}

TEST_F(OpenElsewhereTest, LinksAreNeverFollowed) {
  write_file(library_ / "photo.jpg", "the photo");
  TempDir elsewhere;
  const fs::path victim = elsewhere / "victim.txt";
  write_file(victim, "keep me");

  // A link planted where the copy goes is replaced by the copy.
  const fs::path subfolder = open_elsewhere_dir() / "0123456789abcdef";
  // This first copy makes the private subfolder, so the link is then planted in a folder that
  // passes the checks.
  ASSERT_TRUE(copy_for_open_elsewhere(library_ / "photo.jpg", kKeyA));
  fs::remove(subfolder / "photo.jpg");
  fs::create_symlink(victim, subfolder / "photo.jpg");
  auto copy = copy_for_open_elsewhere(library_ / "photo.jpg", kKeyA);
  ASSERT_TRUE(copy.has_value()) << copy.error();
  EXPECT_FALSE(fs::is_symlink(*copy));
  EXPECT_EQ(read_file(*copy), "the photo");
  EXPECT_EQ(read_file(victim), "keep me");

  // A link as the item's subfolder, then as the folder for copies.
  const fs::path other_subfolder = open_elsewhere_dir() / "fedcba9876543210";
  // The folder for copies exists with mode 0700 by now, so the link at the item's level is what
  // gets refused.
  fs::create_directory_symlink(elsewhere.path(), other_subfolder);
  auto refused = copy_for_open_elsewhere(library_ / "photo.jpg", kKeyB);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("couldn't make " + other_subfolder.string() + ": "))
      << refused.error();
  EXPECT_FALSE(fs::exists(elsewhere / "photo.jpg"));

  fs::remove_all(open_elsewhere_dir());
  fs::create_directory_symlink(elsewhere.path(), open_elsewhere_dir());
  refused = copy_for_open_elsewhere(library_ / "photo.jpg", kKeyA);
  ASSERT_FALSE(refused.has_value());
  // The text names the item's subfolder even though the refused link is one level higher.
  EXPECT_TRUE(refused.error().starts_with("couldn't make " + subfolder.string() + ": "))
      << refused.error();
  EXPECT_FALSE(fs::exists(elsewhere / "0123456789abcdef"));
}

TEST_F(OpenElsewhereTest, AFolderOpenToOthersIsRefused) {
  write_file(library_ / "photo.jpg", "the photo");
  fs::create_directories(open_elsewhere_dir());
  // An existing folder isn't corrected: 0755 differs from 0700, and the mode is set just on a
  // folder made in the same call.
  fs::permissions(open_elsewhere_dir(), fs::perms(0755));
  auto refused = copy_for_open_elsewhere(library_ / "photo.jpg", kKeyA);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("couldn't make ")) << refused.error();
}

TEST_F(OpenElsewhereTest, TidyRemovesEverythingAndAFailureOnlyLogs) {
  write_file(library_ / "photo.jpg", "the photo");
  TempDir elsewhere;
  write_file(elsewhere / "victim.txt", "keep me");
  ASSERT_TRUE(copy_for_open_elsewhere(library_ / "photo.jpg", kKeyA));
  fs::create_directory_symlink(elsewhere.path(), open_elsewhere_dir() / "planted");

  tidy_open_elsewhere();
  EXPECT_FALSE(fs::exists(fs::symlink_status(open_elsewhere_dir())));
  EXPECT_EQ(read_file(elsewhere / "victim.txt"), "keep me");
  tidy_open_elsewhere();  // nothing there: nothing to do

  ASSERT_TRUE(copy_for_open_elsewhere(library_ / "photo.jpg", kKeyA));
  glimmerbox_core::log::Capture capture;
  // This remover deletes nothing, which is why the folder still exists at the end. Its error goes
  // to the log, and the call returns as usual.
  tidy_open_elsewhere(
      [](const fs::path&) { return std::make_error_code(std::errc::device_or_resource_busy); });
  EXPECT_TRUE(capture.contains(
      "INFO glimmerbox_desktop::library_view: some copies opened elsewhere are still in use: "
      "Device or resource busy folder=" +
      open_elsewhere_dir().string()))
      << (capture.lines().empty() ? "" : capture.lines().front());
  EXPECT_TRUE(fs::exists(open_elsewhere_dir()));
}

}  // namespace
}  // namespace glimmerbox_desktop::open_elsewhere
