#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "core/src/platform/files.h"
#include "tests/support/temp_dir.h"

namespace glimmerbox_core::platform {
namespace {

using glimmerbox_test::read_file;
using glimmerbox_test::TempDir;
using glimmerbox_test::write_file;

TEST(AbsolutePath, ResolvesNamesButNotLinks) {
  TempDir dir;
  std::filesystem::create_directory(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  EXPECT_EQ(*absolute_path(dir / "link" / ".." / "link" / "./x/"), dir / "link" / "x");
  EXPECT_EQ(*absolute_path("/"), "/");

  const auto empty = absolute_path("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().error, PlatformErrc::EmptyPath);
  EXPECT_EQ(empty.error().error.message(), "cannot make an empty path absolute");
}

TEST(ReadFile, ReadsRegularFilesWithinTheirLimit) {
  TempDir dir;
  const auto path = dir / "f";
  write_file(path, "0123456789");
  EXPECT_EQ(platform::read_file(path, 10), "0123456789");
  EXPECT_EQ(platform::read_file(path, std::numeric_limits<std::size_t>::max()), "0123456789");
  EXPECT_EQ(platform::read_file(path, 9).error().error, std::errc::file_too_large);

  EXPECT_EQ(platform::read_file(dir.path(), 10).error().error, std::errc::is_a_directory);
  // A FIFO would block a plain open until a writer came; it is refused at once.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(platform::read_file(dir / "fifo", 10).error().error, std::errc::invalid_argument);
  EXPECT_EQ(platform::read_file(dir / "missing", 10).error().error,
            std::errc::no_such_file_or_directory);
}

TEST(WriteFileSynced, CreatesAndTruncates) {
  TempDir dir;
  const auto path = dir / "f";
  ASSERT_TRUE(write_file_synced(path, std::string_view("a longer first content")));
  ASSERT_TRUE(write_file_synced(path, std::string_view("short")));
  EXPECT_EQ(read_file(path), "short");

  const auto under_file = write_file_synced(path / "child", std::string_view("x"));
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().error, std::errc::not_a_directory);
  EXPECT_EQ(under_file.error().path, path / "child");
}

TEST(MoveFile, NeverReplacesAnExistingTarget) {
  TempDir dir;
  write_file(dir / "new.tmp", "new");
  write_file(dir / "target", "old");
  const auto moved = move_file(dir / "new.tmp", dir / "target");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().error, std::errc::file_exists);
  EXPECT_EQ(read_file(dir / "new.tmp"), "new");
  EXPECT_EQ(read_file(dir / "target"), "old");
}

TEST(MoveFile, MovesFilesAndFolders) {
  TempDir dir;
  write_file(dir / "a" / "file", "content");
  ASSERT_TRUE(move_file(dir / "a" / "file", dir / "moved"));
  EXPECT_EQ(read_file(dir / "moved"), "content");
  EXPECT_FALSE(std::filesystem::exists(dir / "a" / "file"));

  ASSERT_TRUE(move_file(dir / "a", dir / "b"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "b"));

  // An existing empty folder is a taken name too.
  std::filesystem::create_directory(dir / "c");
  EXPECT_FALSE(move_file(dir / "b", dir / "c"));
  EXPECT_TRUE(std::filesystem::exists(dir / "b"));

  const auto missing = move_file(dir / "nothing", dir / "d");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().error, std::errc::no_such_file_or_directory);
}

TEST(MoveFile, OfManyRacingMovesToOneTargetExactlyOneWins) {
  TempDir dir;
  constexpr int kMovers = 8;
  for (int i = 0; i < kMovers; ++i) {
    write_file(dir / ("tmp" + std::to_string(i)), std::to_string(i));
  }
  std::vector<std::thread> threads;
  std::atomic<int> wins = 0;
  for (int i = 0; i < kMovers; ++i) {
    threads.emplace_back([&, i] {
      if (move_file(dir / ("tmp" + std::to_string(i)), dir / "target")) {
        ++wins;
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wins, 1);
  const auto winner = read_file(dir / "target");
  EXPECT_FALSE(std::filesystem::exists(dir / ("tmp" + winner)));
}

}  // namespace
}  // namespace glimmerbox_core::platform
