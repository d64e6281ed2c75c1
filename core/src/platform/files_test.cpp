/*
 * Runs the platform file functions against real files in temporary folders and checks both their
 * results and what they leave on the disk. Where the order of system calls matters, or an error is
 * hard to provoke, a FileCalls or ReadFailures object joins in through the test seams: it is told
 * which call should fail at which path, and FileCalls also gives back the calls it saw. Expected
 * call lists are compared whole, so an extra, missing or reordered call fails the test. Failures
 * have to be registered before the function under test runs, and clear() separates the calls of
 * one step from those of the next.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <limits>
#include <map>
#include <thread>

#include "core/src/platform/files.h"
#include "tests/support/file_calls.h"
#include "tests/support/temp_dir.h"

namespace glimmerbox_core::platform {
namespace {

using glimmerbox_test::FileCalls;
using glimmerbox_test::FileCallSeen;
using glimmerbox_test::read_file;
using glimmerbox_test::TempDir;
using glimmerbox_test::write_file;

// Views the text's bytes without copying them, so the text must outlive the span. The length comes
// from the view, not from a terminating zero.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(AbsolutePath, ResolvesNamesButNotLinks) {
  TempDir dir;
  std::filesystem::create_directory(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  // Resolving by name lets "link/.." cancel out, which leaves link/x. Had the link been followed,
  // the result would name "real" instead. The "." and the final separator go too, and x need not
  // exist.
  EXPECT_EQ(*absolute_path(dir / "link" / ".." / "link" / "./x/"), dir / "link" / "x");
  // The root is the one path whose final separator has to stay.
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
  // The platform:: prefix is needed: plain read_file here means the test helper, which takes no
  // limit and gives the content directly. The limit is inclusive, so 10 bytes pass with a limit of
  // 10 and fail with 9.
  EXPECT_EQ(platform::read_file(path, 10), "0123456789");
  // The largest possible limit guards against arithmetic such as max_bytes + 1, which would wrap
  // to 0 and refuse every file.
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
  // The second content is shorter on purpose: without truncation the file would read "shortger
  // first content".
  ASSERT_TRUE(write_file_synced(path, std::string_view("short")));
  EXPECT_EQ(read_file(path), "short");

  // The parent is a regular file, so the open fails. The error must carry the path that was asked
  // for, not the parent that caused it.
  const auto under_file = write_file_synced(path / "child", std::string_view("x"));
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().error, std::errc::not_a_directory);
  EXPECT_EQ(under_file.error().path, path / "child");
}

TEST(MoveFile, NeverReplacesAnExistingTarget) {
  TempDir dir;
  write_file(dir / "new.tmp", "new");
  write_file(dir / "target", "old");
  // A plain rename would silently replace the target here, so the contents of both files are
  // checked afterwards, not just the error.
  const auto moved = move_file(dir / "new.tmp", dir / "target");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().error, std::errc::file_exists);
  EXPECT_EQ(read_file(dir / "new.tmp"), "new");
  EXPECT_EQ(read_file(dir / "target"), "old");
}

TEST(MoveFile, MovesFilesAndFolders) {
  TempDir dir;
  // Nothing else makes folder "a", so this relies on the write_file helper creating missing
  // parents.
  write_file(dir / "a" / "file", "content");
  ASSERT_TRUE(move_file(dir / "a" / "file", dir / "moved"));
  EXPECT_EQ(read_file(dir / "moved"), "content");
  EXPECT_FALSE(std::filesystem::exists(dir / "a" / "file"));

  ASSERT_TRUE(move_file(dir / "a", dir / "b"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "b"));

  // An existing empty folder is a taken name too.
  std::filesystem::create_directory(dir / "c");
  // This is the case that a plain rename gets wrong: it replaces an empty folder without an error.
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
    // Each source holds its own number, so the content of the target later tells which mover won.
    write_file(dir / ("tmp" + std::to_string(i)), std::to_string(i));
  }
  std::vector<std::thread> threads;
  std::atomic<int> wins = 0;
  for (int i = 0; i < kMovers; ++i) {
    // The index is captured by value because the loop goes on changing i while the threads run.
    // The counter is shared by reference and therefore atomic.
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
  // If the target holds "3", mover 3 won and tmp3 must be gone.
  const auto winner = read_file(dir / "target");
  EXPECT_FALSE(std::filesystem::exists(dir / ("tmp" + winner)));
}

// A step after the rename that fails leaves the file at its target: the answer says so, so that
// callers record it there. Only a move that didn't happen answers moved = false.
TEST(MoveFile, SaysWhetherTheFileLiesAtItsTargetWhenAStepFails) {
  // One call to fail: the kind of call, the place it is reported at and the error number it gets.
  // The place is symbolic because the temporary folder differs from case to case; the place lambda
  // below turns it into a path.
  struct Failure {
    FileCall call;
    std::string_view at;  // "from", "to", or a folder under the test's own
    int error;
  };
  // One scenario and its expected outcome. The defaults describe a move that succeeds and leaves
  // no source; error_at and moved are compared only when an error is expected.
  struct Case {
    std::string_view what;
    std::vector<Failure> failures;
    bool target_taken = false;
    std::optional<std::errc> error = std::nullopt;  // none: the move succeeds
    std::string_view error_at = {};
    bool moved = false;
    bool source_left = false;
  };
  const auto io = std::errc::io_error;
  // An EIO from the rename is final, while EINVAL or ENOSYS means that renaming without replacing
  // isn't supported and leads to link and unlink instead. For example, with EINVAL at the rename
  // and EIO at the unlink, the file has been linked at "to" but keeps its name "from", so both
  // moved and source_left are true. When the link itself fails, nothing has reached the target and
  // moved stays false.
  const std::vector<Case> cases = {
      {.what = "target folder not flushed",
       .failures = {{FileCall::FlushFolder, "b", EIO}},
       .error = io,
       .error_at = "b",
       .moved = true},
      {.what = "source folder not flushed",
       .failures = {{FileCall::FlushFolder, "a", EIO}},
       .error = io,
       .error_at = "a",
       .moved = true},
      {.what = "rename fails",
       .failures = {{FileCall::Rename, "to", EIO}},
       .error = io,
       .error_at = "to",
       .source_left = true},
      {.what = "linked where renaming without replacing is unsupported",
       .failures = {{FileCall::Rename, "to", EINVAL}}},
      {.what = "linked, but the old name stays",
       .failures = {{FileCall::Rename, "to", EINVAL}, {FileCall::Unlink, "from", EIO}},
       .error = io,
       .error_at = "from",
       .moved = true,
       .source_left = true},
      {.what = "link fails",
       .failures = {{FileCall::Rename, "to", ENOSYS}, {FileCall::Link, "to", EIO}},
       .error = io,
       .error_at = "to",
       .source_left = true},
      {.what = "linking finds the target taken",
       .failures = {{FileCall::Rename, "to", EINVAL}},
       .target_taken = true,
       .error = std::errc::file_exists,
       .error_at = "to",
       .source_left = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh folder for each case, so that files left by a failed move can't affect the next one.
    TempDir dir;
    const auto from = dir / "a" / "file";
    const auto to = dir / "b" / "file";
    write_file(from, "content");
    std::filesystem::create_directory(dir / "b");
    if (c.target_taken) {
      write_file(to, "taken");
    }
    const auto place = [&](std::string_view at) {
      return at == "from" ? from : at == "to" ? to : dir / at;
    };
    FileCalls calls;
    for (const auto& failure : c.failures) {
      calls.fail(failure.call, place(failure.at), failure.error);
    }
    const auto moved = move_file(from, to);
    EXPECT_EQ(std::filesystem::exists(from), c.source_left);
    if (!c.error) {
      EXPECT_TRUE(moved);
    } else {
      ASSERT_FALSE(moved);
      EXPECT_EQ(moved.error().error, *c.error);
      EXPECT_EQ(moved.error().path, place(c.error_at));
      EXPECT_EQ(moved.error().moved, c.moved);
    }
    // A move that didn't happen leaves either the taken target's own content or no target at all,
    // for which the helper gives an empty string.
    EXPECT_EQ(read_file(to), c.target_taken ? "taken" : (!c.error || c.moved ? "content" : ""));
    // A call that was made to fail still counts as seen, so this also holds for the case where
    // flushing "b" is what failed.
    if (c.moved) {
      // The new name is flushed all the same: it is the one that callers record.
      EXPECT_TRUE(calls.first(FileCall::FlushFolder, dir / "b"));
    }
  }
}

TEST(MoveFile, FinishesAMoveByLinkThatStoppedBeforeRemovingTheOldName) {
  for (const bool renames : {true, false}) {
    SCOPED_TRACE(renames ? "renaming without replacing" : "only linking");
    TempDir dir;
    write_file(dir / "from", "content");
    // Builds by hand the state of a move by link that was cut short: two names for one file.
    ASSERT_EQ(::link((dir / "from").c_str(), (dir / "to").c_str()), 0);
    // Another file of the same bytes is no such remains: it keeps its name.
    write_file(dir / "copy", "content");
    FileCalls calls;
    // A rename is reported under its new name, so failing it at both names rules out renaming in
    // either direction and leaves only linking.
    if (!renames) {
      calls.fail(FileCall::Rename, dir / "to", EINVAL);
      calls.fail(FileCall::Rename, dir / "from", EINVAL);
    }
    ASSERT_TRUE(move_file(dir / "from", dir / "to"));
    EXPECT_FALSE(std::filesystem::exists(dir / "from"));
    EXPECT_EQ(read_file(dir / "to"), "content");
    EXPECT_EQ(move_file(dir / "copy", dir / "to").error().error, std::errc::file_exists);
    EXPECT_EQ(read_file(dir / "copy"), "content");
  }
}

TEST(ListFolder, GivesEveryNameAndWhetherItIsAFolder) {
  TempDir dir;
  write_file(dir / "file", "x");
  std::filesystem::create_directory(dir / "folder");
  std::filesystem::create_directory_symlink(dir / "folder", dir / "link to folder");
  std::filesystem::create_symlink(dir / "file", dir / "link to file");
  auto listed = list_folder(dir.path());
  ASSERT_TRUE(listed);
  // The listing has no fixed order, so a map sorts it for the comparison. Comparing whole maps
  // also shows that "." and ".." are left out.
  std::map<std::string, bool> seen;
  for (const auto& entry : *listed) {
    seen[entry.name] = entry.is_folder;
  }
  EXPECT_EQ(
      seen,
      (std::map<std::string, bool>{
          {"file", false}, {"folder", true}, {"link to folder", true}, {"link to file", false}}));
  EXPECT_EQ(list_folder(dir / "missing").error().error, std::errc::no_such_file_or_directory);
  EXPECT_EQ(list_folder(dir / "file").error().error, std::errc::not_a_directory);
}

TEST(ListFolder, TellsWhatEachNameIsWithoutFollowingLinksAndAnswersTheReadingSeam) {
  TempDir dir;
  write_file(dir / "file", "x");
  std::filesystem::create_directory(dir / "folder");
  std::filesystem::create_directory_symlink(dir / "folder", dir / "link to folder");
  auto listed = list_folder(dir.path());
  ASSERT_TRUE(listed);
  // The type describes the name itself: "link to folder" is a Link here, although is_folder is
  // true for the same kind of entry in the test above.
  std::map<std::string, EntryType> seen;
  for (const auto& entry : *listed) {
    seen[entry.name] = entry.type;
  }
  EXPECT_EQ(seen, (std::map<std::string, EntryType>{{"file", EntryType::File},
                                                    {"folder", EntryType::Folder},
                                                    {"link to folder", EntryType::Link}}));

  glimmerbox_test::ReadFailures denied;
  denied.fail(ReadCall::ListFolder, dir / "folder", EACCES);
  denied.fail(ReadCall::OpenFile, dir / "file", EACCES);
  EXPECT_EQ(list_folder(dir / "folder").error().error, std::errc::permission_denied);
  EXPECT_EQ(open_for_reading(dir / "file").error().error, std::errc::permission_denied);
  // The injected errors apply only to the call and path they were set for: the parent folder can
  // still be listed and another file opened.
  EXPECT_TRUE(list_folder(dir.path()));
  write_file(dir / "other", "y");
  EXPECT_TRUE(open_for_reading(dir / "other"));
}

TEST(WriteFileAt, FlushesTheFolderWhenItCreatesTheFile) {
  TempDir dir;
  const auto path = dir / "staging";
  FileCalls calls;
  ASSERT_TRUE(write_file_at(path, 0, bytes_of("abcd")));
  // The file's bytes are flushed before its name in the folder, and the folder only because this
  // call created the file. The second write below finds the file there and needs neither
  // CreateFile nor FlushFolder.
  EXPECT_EQ(calls.seen(), (std::vector<FileCallSeen>{{FileCall::CreateFile, path},
                                                     {FileCall::Write, path},
                                                     {FileCall::FlushFile, path},
                                                     {FileCall::FlushFolder, dir.path()}}));
  calls.clear();
  ASSERT_TRUE(write_file_at(path, 8, bytes_of("ij")));
  EXPECT_EQ(calls.seen(),
            (std::vector<FileCallSeen>{{FileCall::Write, path}, {FileCall::FlushFile, path}}));
  // Four bytes at 0 and two at 8 leave a gap at 4 to 7 that reads as zeros, 10 bytes in all. The
  // explicit length is needed because the literal would otherwise end at its first zero.
  EXPECT_EQ(read_file(path), std::string("abcd\0\0\0\0ij", 10));

  // No bytes only creates the file, and a new name that can't be flushed is a failure.
  calls.fail(FileCall::FlushFolder, dir.path(), EIO);
  // The error names the folder, since its flush is the step that failed, not the file.
  const auto failed = write_file_at(dir / "empty", 0, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().error, std::errc::io_error);
  EXPECT_EQ(failed.error().path, dir.path());
  EXPECT_FALSE(calls.first(FileCall::Write, dir / "empty"));
}

TEST(CopyFileFlushed, CopiesAllBytesIntoAPrivateFlushedFile) {
  TempDir dir;
  // More than one buffer's worth, and not a whole number of them.
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) {
    // The pattern (0, 131, 11, ...) repeats every 251 bytes, which doesn't divide a power of two,
    // so blocks of such a size that were swapped or repeated would show up in the comparison.
    content[i] = static_cast<char>(i * 131 % 251);
  }
  write_file(dir / "from", content);
  // A target left by an earlier copy, longer and readable by others, is emptied and made private.
  write_file(dir / "to", std::string(5 * 1024 * 1024, 'x'));
  // A mode passed when opening applies only to a file that is created, so an existing target stays
  // 0644 unless its mode is changed explicitly.
  ASSERT_EQ(::chmod((dir / "to").c_str(), 0644), 0);
  FileCalls calls;
  ASSERT_TRUE(copy_file_flushed(dir / "from", dir / "to"));
  EXPECT_EQ(read_file(dir / "to"), content);
  struct stat info {};
  ASSERT_EQ(::stat((dir / "to").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, kPrivateFileMode);
  // The whole copy is reported as a single Write, however many pieces it takes. There is no
  // FlushFolder, as the new name is left for the caller's later move or replace to flush.
  EXPECT_EQ(calls.seen(), (std::vector<FileCallSeen>{{FileCall::CreateFile, dir / "to"},
                                                     {FileCall::Write, dir / "to"},
                                                     {FileCall::FlushFile, dir / "to"}}));

  const auto missing = copy_file_flushed(dir / "missing", dir / "other");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().path, dir / "missing");
  // The source has to be opened before the target is created, otherwise a missing source would
  // leave an empty file behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "other"));
  calls.fail(FileCall::FlushFile, dir / "to", EIO);
  const auto unflushed = copy_file_flushed(dir / "from", dir / "to");
  ASSERT_FALSE(unflushed);
  EXPECT_EQ(unflushed.error().error, std::errc::io_error);
}

TEST(RemoveFile, SaysWhetherTheFileWasThere) {
  TempDir dir;
  write_file(dir / "f", "x");
  EXPECT_EQ(remove_file(dir / "f"), true);
  EXPECT_FALSE(std::filesystem::exists(dir / "f"));
  EXPECT_EQ(remove_file(dir / "f"), false);
  std::filesystem::create_directory(dir / "folder");
  // This checks that the call failed, unlike the comparison with false above, which is a success
  // whose value says that no file was there.
  EXPECT_FALSE(remove_file(dir / "folder"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "folder"));
  write_file(dir / "g", "x");
  FileCalls calls;
  calls.fail(FileCall::Unlink, dir / "g", EIO);
  EXPECT_EQ(remove_file(dir / "g").error().error, std::errc::io_error);
  EXPECT_TRUE(std::filesystem::exists(dir / "g"));
}

TEST(MakeFoldersFlushed, FlushesEachNewFoldersParentAndLeavesExistingOnes) {
  TempDir dir;
  write_file(dir / "file", "x");
  FileCalls calls;
  ASSERT_TRUE(make_folders_flushed(dir / "a" / "b" / "c"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a" / "b" / "c"));
  // Each new folder's name is flushed in its parent before the next level is made, so a crash
  // can't keep a deeper folder whose path is lost.
  EXPECT_EQ(calls.seen(), (std::vector<FileCallSeen>{
                              {FileCall::MakeFolder, dir / "a"},
                              {FileCall::FlushFolder, dir.path()},
                              {FileCall::MakeFolder, dir / "a" / "b"},
                              {FileCall::FlushFolder, dir / "a"},
                              {FileCall::MakeFolder, dir / "a" / "b" / "c"},
                              {FileCall::FlushFolder, dir / "a" / "b"},
                          }));
  calls.clear();
  // The folders exist already and the final separator adds no empty component, so this call makes
  // no changing calls: the two expected below belong to "a/d" alone.
  ASSERT_TRUE(make_folders_flushed(dir.path() / "a/b/c/"));
  ASSERT_TRUE(make_folders_flushed(dir / "a" / "d"));
  EXPECT_EQ(calls.seen(), (std::vector<FileCallSeen>{{FileCall::MakeFolder, dir / "a" / "d"},
                                                     {FileCall::FlushFolder, dir / "a"}}));

  const auto under_file = make_folders_flushed(dir / "file" / "x");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().error, std::errc::not_a_directory);
  const auto is_file = make_folders_flushed(dir / "file");
  ASSERT_FALSE(is_file);
  EXPECT_EQ(is_file.error().error, std::errc::not_a_directory);
  EXPECT_EQ(is_file.error().path, dir / "file");

  calls.fail(FileCall::FlushFolder, dir / "a", EIO);
  const auto unflushed = make_folders_flushed(dir / "a" / "e");
  ASSERT_FALSE(unflushed);
  EXPECT_EQ(unflushed.error().error, std::errc::io_error);
  // Failing at the first missing level must end the whole call: "f/g" is never reached.
  calls.fail(FileCall::MakeFolder, dir / "f", EACCES);
  EXPECT_EQ(make_folders_flushed(dir / "f" / "g").error().error, std::errc::permission_denied);
  EXPECT_FALSE(std::filesystem::exists(dir / "f"));
}

// A file written piece by piece: its pieces in order, flushed before its pages are dropped (only
// pages on the disk can be), and read back piece by piece to its end.
TEST(PieceByPiece, WrittenFlushedDroppedAndReadBack) {
  TempDir dir;
  const auto path = dir / "copy.part";
  // Longer than the 12 bytes written below, so a file that wasn't emptied would keep an old tail.
  write_file(path, "an older, longer content");
  {
    FileCalls calls;
    auto file = WritingFile::create(path);
    ASSERT_TRUE(file);
    const std::string first = "first ";
    const std::string second = "second";
    ASSERT_TRUE(
        file->write(std::span(reinterpret_cast<const std::uint8_t*>(first.data()), first.size())));
    ASSERT_TRUE(file->write(
        std::span(reinterpret_cast<const std::uint8_t*>(second.data()), second.size())));
    ASSERT_TRUE(file->finish());
    EXPECT_EQ(calls.seen(), (std::vector<FileCallSeen>{{FileCall::CreateFile, path},
                                                       {FileCall::Write, path},
                                                       {FileCall::Write, path},
                                                       {FileCall::FlushFile, path},
                                                       {FileCall::DropCache, path}}));
  }
  EXPECT_EQ(read_file(path), "first second");

  auto reading = ReadingFile::open(path);
  ASSERT_TRUE(reading);
  // A piece smaller than the content forces several reads: 12 bytes come as 5, 5, 2 and then 0,
  // which marks the end.
  std::array<std::uint8_t, 5> piece{};
  std::string back;
  while (true) {
    auto got = reading->read(piece);
    ASSERT_TRUE(got);
    if (*got == 0) {
      break;
    }
    // Only the bytes just read are appended: after the read of 2, the last three places still hold
    // bytes of the piece before.
    back.append(reinterpret_cast<const char*>(piece.data()), *got);
  }
  EXPECT_EQ(back, "first second");
  EXPECT_FALSE(ReadingFile::open(dir / "missing"));
}

}  // namespace
}  // namespace glimmerbox_core::platform
