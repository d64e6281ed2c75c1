/*
 * Runs the extra copy's file operations on real files in temporary folders and compares the
 * returned outcome with what is left on disk and in the store. Failures come from hooks on the
 * platform's file calls: a hook is put in place, the operation runs, and the hook is taken away
 * before the results are read. The copy tests pass their paths and hashes directly, while the
 * index and re-check tests share fixtures that hold a served library, a marked copy folder and
 * matching rows. The functions that write rows take the store lock themselves, so a test's own
 * guard must be gone before it calls them.
 */
#include "core/src/server/safekeeping/extra_copy_files.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "core/src/hash.h"
#include "core/src/layout.h"
#include "core/src/log.h"
#include "core/src/platform/files.h"
#include "core/src/server/state.h"
#include "core/src/sqlite.h"
#include "tests/support/file_calls.h"
#include "tests/support/server/server_fixture.h"
#include "tests/support/temp_dir.h"

namespace glimmerbox_core::server::safekeeping {
namespace {

using glimmerbox_test::FileCalls;
using glimmerbox_test::ReadFailures;
using glimmerbox_test::TempDir;
using platform::FileCall;
using platform::ReadCall;

constexpr std::string_view kCopyId = "0f8e5c1a-2b3c-4d5e-8f90-a1b2c3d4e5f6";
constexpr std::size_t kMiB = 1024 * 1024;

const StopTest kNeverStop = [] { return false; };

// The text has to be valid RFC 3339: the EXPECT only reports a failure, and the next line reads
// the parsed value either way.
UtcTime at(std::string_view text) {
  const auto parsed = parse_rfc3339(text);
  EXPECT_TRUE(parsed) << text;
  return UtcTime{parsed->seconds} + std::chrono::nanoseconds{parsed->nanos};
}

// Flattens the outcome's kind and its reason into one string, so that a table row can state both
// and a mismatch prints readably. The last line relies on WriteFailure being the only alternative
// left; std::get throws if the variant ever gains another.
std::string text_of(const CopyOutcome& outcome) {
  if (std::holds_alternative<CopySucceeded>(outcome)) {
    return "success";
  }
  if (std::holds_alternative<CopyStopped>(outcome)) {
    return "stopped";
  }
  if (const auto* source = std::get_if<SourceFailure>(&outcome)) {
    return "source failure: " + source->reason;
  }
  return "write failure: " + std::get<WriteFailure>(outcome).error.message;
}

// Bytes that differ from piece to piece, so that a piece copied twice or left out shows.
std::string bytes_of_size(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // Every piece starts at another value: offset 0 gives 0, offset kMiB gives (7340032 + 1) % 251
    // = 40, and offset 2 * kMiB gives 80. Since 251 doesn't divide the piece size, swapped or
    // repeated pieces can't hash the same by lining up.
    bytes[i] = static_cast<char>((i * 7 + i / kMiB) % 251);
  }
  return bytes;
}

ExtraCopyRow copy_row(const std::filesystem::path& root) {
  // The 1 and kCopyId are those the fixtures insert into extra_copies, and make_copy puts the same
  // id in the marker. Row, marker and store must agree for the folder to count as this copy.
  return ExtraCopyRow{1,
                      *parse_uuid_strict(kCopyId),
                      root,
                      std::nullopt,
                      std::nullopt,
                      "2026-01-01T00:00:00Z",
                      std::nullopt,
                      std::nullopt};
}

// A copy folder with its marker.
void make_copy(const std::filesystem::path& root) {
  // Tests make the drive "go away" by removing this one file and leaving the folder, so it must be
  // in place before an operation that is expected to get as far as the copy's files.
  glimmerbox_test::write_file(
      copy_marker_path(root),
      copy_marker_text(CopyMarker{1, *parse_uuid_strict(kCopyId),
                                  *parse_uuid_strict("67e55044-10b1-426f-9247-bb680e5fe0c8"),
                                  "DEN-PC", "2026-01-01T00:00:00Z"}));
}

// ---- A drive that gives back other bytes than it was given ----

// The read-back opens the target after the flush; at that moment the test's drive changes one
// byte of it on the disk, as a failing drive would keep it.
std::filesystem::path* changed_on_read_back = nullptr;

std::optional<int> change_on_open(ReadCall call, const std::filesystem::path& path) {
  // The source is opened through the same hook, so the path test is what keeps it unharmed. The
  // byte is changed with plain ::open and ::pwrite, which don't pass through the hook again, and
  // one byte at offset 0 leaves the size as it was.
  if (call == ReadCall::OpenFile && changed_on_read_back && path == *changed_on_read_back) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      const char other = '!';
      EXPECT_EQ(::pwrite(fd, &other, 1, 0), 1);
      ::close(fd);
    }
  }
  // No value lets the real open go ahead, so the copy reads the changed file instead of getting an
  // error.
  return std::nullopt;
}

// Changes the target for as long as the object lives. The global points at the object's own member
// and the hook is a single one, so use one at a time and let it outlive the copy it disturbs.
class DriveKeepsOtherBytes {
 public:
  explicit DriveKeepsOtherBytes(std::filesystem::path target) : target_(std::move(target)) {
    changed_on_read_back = &target_;
    platform::set_read_call_hook(change_on_open);
  }
  ~DriveKeepsOtherBytes() {
    platform::set_read_call_hook(nullptr);
    changed_on_read_back = nullptr;
  }

 private:
  std::filesystem::path target_;
};

// Each row runs in a fresh folder and checks two things: whom the outcome blames, source or
// target, and what is left in the target. The same EIO is a source failure when reading the source
// and a write failure when reading the target back.
TEST(CopyFileVerified, Outcomes) {
  // Two full pieces and a short one of 5 bytes, 2097157 bytes in all, so that the loop has to
  // handle both a full and a partly filled buffer.
  const std::string three_pieces = bytes_of_size(2 * kMiB + 5);
  struct Case {
    const char* label;
    std::string content;
    // The hash the library stored; empty: the content's own.
    std::string stored_hash;
    // What the drive or the stop test does; may be empty.
    std::function<void(const std::filesystem::path& source, const std::filesystem::path& target,
                       const std::function<void()>& copy)>
        around;
    std::string outcome;
    // The target's bytes afterwards.
    std::string target_bytes;
  };
  const auto plain = [](const auto&, const auto&, const std::function<void()>& copy) { copy(); };
  // The first byte of the content is 0, so '!' is sure to differ from it. This is the file as
  // change_on_open leaves it, and the hash in the expected message is taken over these bytes.
  const std::string changed_copy = "!" + three_pieces.substr(1);
  // The target's expected bytes show how far the copy got. A failed flush or read-back leaves the
  // whole file, a first write refused with ENOSPC leaves nothing, and a source with the wrong hash
  // has been written in full, because its hash is known only after the last piece. The copy
  // doesn't delete the target in these cases; that is left to its caller.
  const Case cases[] = {
      {"copied and verified", three_pieces, "", plain, "success", three_pieces},
      {"an empty file", "", "", plain, "success", ""},
      {"a source that changed since it was stored", "abc", hash::sha256_hex("abd"), plain,
       fmt::format("source failure: its bytes no longer match its hash ({})",
                   hash::sha256_hex("abc")),
       "abc"},
      {"a read-back with other bytes", three_pieces, "",
       [](const auto&, const std::filesystem::path& target, const std::function<void()>& copy) {
         DriveKeepsOtherBytes drive(target);
         copy();
       },
       fmt::format("write failure: the copy read back differently ({}): the drive may be failing",
                   hash::sha256_hex(changed_copy)),
       changed_copy},
      {"a failed flush", "abc", "",
       [](const auto&, const std::filesystem::path& target, const std::function<void()>& copy) {
         FileCalls calls;
         calls.fail(FileCall::FlushFile, target, EIO);
         copy();
       },
       "write failure: Input/output error", "abc"},
      {"a full drive", three_pieces, "",
       [](const auto&, const std::filesystem::path& target, const std::function<void()>& copy) {
         FileCalls calls;
         calls.fail(FileCall::Write, target, ENOSPC);
         copy();
       },
       "write failure: No space left on device", ""},
      {"a read error on the read-back", "abc", "",
       [](const auto&, const std::filesystem::path& target, const std::function<void()>& copy) {
         ReadFailures reads;
         reads.fail(ReadCall::Read, target, EIO);
         copy();
       },
       "write failure: Input/output error", "abc"},
      {"a read error on the source", "abc", "",
       [](const std::filesystem::path& source, const auto&, const std::function<void()>& copy) {
         ReadFailures reads;
         reads.fail(ReadCall::Read, source, EIO);
         copy();
       },
       "source failure: Input/output error", ""},
      {"a target that can't be made", "abc", "",
       [](const auto&, const std::filesystem::path& target, const std::function<void()>& copy) {
         FileCalls calls;
         calls.fail(FileCall::CreateFile, target, EACCES);
         copy();
       },
       "write failure: Permission denied", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::filesystem::path source = dir / "source.jpg";
    const std::filesystem::path target = dir / "target.part";
    glimmerbox_test::write_file(source, c.content);
    const std::string expected =
        c.stored_hash.empty() ? hash::sha256_hex(c.content) : c.stored_hash;
    CopyOutcome outcome = CopySucceeded{};
    // The copy is handed over as a callback so that an object such as DriveKeepsOtherBytes covers
    // the copy alone and is gone when the target is read below. The outcome comes back through the
    // captured variable.
    c.around(source, target,
             [&] { outcome = copy_file_verified(source, target, expected, kNeverStop); });
    EXPECT_EQ(text_of(outcome), c.outcome);
    EXPECT_EQ(glimmerbox_test::read_file(target), c.target_bytes);
  }
  TempDir dir;
  // The expected hash plays no part here, since opening the source fails before a byte is hashed.
  EXPECT_EQ(text_of(copy_file_verified(dir / "missing", dir / "target", "", kNeverStop)),
            "source failure: No such file or directory");
  // The source is opened before the target is created; the other way round, a missing source would
  // leave an empty target behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "target"));
}

TEST(CopyFileVerified, AStopMidFileEndsItBeforeTheNextPiece) {
  TempDir dir;
  const std::string content = bytes_of_size(3 * kMiB);
  glimmerbox_test::write_file(dir / "source", content);
  int asked = 0;
  // Answers false the first time and true the second. With three pieces of content, the first is
  // written, the question before the second ends the copy, and the target holds exactly 1 MiB.
  const StopTest stop_after_one_piece = [&] { return ++asked > 1; };
  const CopyOutcome outcome = copy_file_verified(dir / "source", dir / "target",
                                                 hash::sha256_hex(content), stop_after_one_piece);
  EXPECT_EQ(text_of(outcome), "stopped");
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(glimmerbox_test::read_file(dir / "target"), content.substr(0, kMiB));

  // Without the reset the count would go on from 2, and the hash would stop before its first piece
  // instead of in the middle of the file.
  asked = 0;
  const auto hashed = sha256_file_stoppable(dir / "source", stop_after_one_piece);
  // A stop isn't an error: the expected holds a value, and that value is an empty optional.
  // Callers have to test both levels.
  ASSERT_TRUE(hashed);
  EXPECT_EQ(*hashed, std::nullopt);
  EXPECT_EQ(*sha256_file_stoppable(dir / "source", kNeverStop), hash::sha256_hex(content));
}

// ---- The read-back comes from the drive ----

// Pages of the file that are in memory now, seen through a mapping of it.
std::size_t resident_pages(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  struct stat info {};
  EXPECT_EQ(::fstat(fd, &info), 0);
  const auto size = static_cast<std::size_t>(info.st_size);
  // The file must not be empty, as mmap refuses a length of 0. Mapping alone loads no page, so the
  // look doesn't disturb what it counts, and the mapping stays valid after the descriptor is
  // closed.
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  EXPECT_NE(mapped, MAP_FAILED);
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // mincore fills one byte per page, with a last partial page counted whole: with pages of 4096
  // bytes, 4 MiB needs 1024 entries and a file of 5 bytes needs 1.
  std::vector<unsigned char> pages((size + page - 1) / page);
  EXPECT_EQ(::mincore(mapped, size, pages.data()), 0);
  ::munmap(mapped, size);
  std::size_t resident = 0;
  for (const unsigned char p : pages) {
    // Only the lowest bit of each byte says whether the page is resident; the other bits are
    // reserved and must not be counted.
    resident += p & 1;
  }
  return resident;
}

std::filesystem::path* looked_at = nullptr;
// Stays empty until the hook has seen the target opened, so that "no page in memory" can't be
// confused with "never looked".
std::optional<std::size_t> resident_at_read_back;

std::optional<int> count_resident_on_open(ReadCall call, const std::filesystem::path& path) {
  // Runs just before the read-back opens the target, which is the last moment at which pages left
  // from writing could still be seen. resident_pages uses plain ::open and so doesn't come back
  // here.
  if (call == ReadCall::OpenFile && looked_at && path == *looked_at) {
    resident_at_read_back = resident_pages(path);
  }
  return std::nullopt;
}

// A hash of cached pages would match even if the drive had kept other bytes. The read-back proves
// something only when the written pages have left memory before it starts.
TEST(CopyFileVerified, TheReadBackFindsNoPageOfTheCopyInMemory) {
  // The test folder lies on a disk file system (not tmpfs, whose pages are its storage).
  TempDir dir;
  const std::string content = bytes_of_size(4 * kMiB);
  glimmerbox_test::write_file(dir / "source", content);
  // A file just written is in memory, so the count below could see it if the copy were.
  glimmerbox_test::write_file(dir / "written", content);
  ASSERT_GT(resident_pages(dir / "written"), 0u);

  std::filesystem::path target = dir / "target";
  looked_at = &target;
  // Clears what an earlier run in the same process may have left, which could otherwise pass the
  // last check without the hook being called.
  resident_at_read_back.reset();
  platform::set_read_call_hook(count_resident_on_open);
  const CopyOutcome outcome =
      copy_file_verified(dir / "source", target, hash::sha256_hex(content), kNeverStop);
  platform::set_read_call_hook(nullptr);
  // The pointer refers to a local variable, so it must not outlast the test.
  looked_at = nullptr;
  EXPECT_EQ(text_of(outcome), "success");
  EXPECT_EQ(resident_at_read_back, std::size_t{0});
}

// ---- Setting a damaged file aside ----

ino_t inode_of(const std::filesystem::path& path) {
  struct stat info {};
  // lstat looks at the name itself and doesn't follow a symbolic link, so the number belongs to
  // the moved entry and not to something it points to.
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_ino;
}

TEST(SetAsideDamaged, TakesTheFirstFreeNameAndMovesTheFile) {
  TempDir dir;
  const std::filesystem::path root = dir / "copy";
  const std::filesystem::path damaged = root / ".glimmerbox/damaged";
  // A fixed time makes the names predictable. Name 0 of this second is taken below, so the file
  // has to land on 1767225600-1-photo.jpg.
  const std::chrono::sys_seconds now{std::chrono::seconds(1'767'225'600)};
  const std::filesystem::path file = root / "2024/06/photo.jpg";
  glimmerbox_test::write_file(file, "damaged bytes");
  glimmerbox_test::write_file(damaged / "1767225600-0-photo.jpg", "an earlier one");
  const ino_t inode = inode_of(file);

  ASSERT_TRUE(set_aside_damaged_at(root, file, now));
  EXPECT_FALSE(std::filesystem::exists(file));
  // The same inode under the new name shows a rename. A copy followed by a delete would have the
  // same bytes but another inode.
  EXPECT_EQ(inode_of(damaged / "1767225600-1-photo.jpg"), inode);
  EXPECT_EQ(glimmerbox_test::read_file(damaged / "1767225600-1-photo.jpg"), "damaged bytes");
  EXPECT_EQ(glimmerbox_test::read_file(damaged / "1767225600-0-photo.jpg"), "an earlier one");

  // All 100 names of the second taken: the file stays where it is.
  glimmerbox_test::write_file(file, "again");
  // Takes n = 0 to 99 under the next second, 1767225601. The two names used under 1767225600 don't
  // count towards it, because the second is part of the name.
  for (int n = 0; n < kDamagedNamesPerSecond; ++n) {
    glimmerbox_test::write_file(damaged / fmt::format("1767225601-{}-photo.jpg", n), "taken");
  }
  const auto full = set_aside_damaged_at(root, file, now + std::chrono::seconds(1));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, "no free name in damaged/");
  EXPECT_EQ(glimmerbox_test::read_file(file), "again");

  // Today's time: the file goes under the current second.
  ASSERT_TRUE(set_aside_damaged(root, file));
  EXPECT_FALSE(std::filesystem::exists(file));
}

// std::filesystem gives an empty filename() for a path that ends in a slash, so the album row
// shows that the folder's name is still found. "/", ".." and an empty path have no name of their
// own and become "file".
TEST(SetAsideDamaged, NamesTheFileByItsOwnName) {
  const std::chrono::sys_seconds now{std::chrono::seconds(1'767'225'600)};
  const std::pair<std::filesystem::path, std::string_view> cases[] = {
      {"/copy/2024/photo.jpg", "1767225600-3-photo.jpg"},
      {"/copy/2024/album/", "1767225600-3-album"},
      {"/", "1767225600-3-file"},
      {"/copy/2024/..", "1767225600-3-file"},
      {"", "1767225600-3-file"},
  };
  for (const auto& [path, name] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(damaged_name(now, 3, path), name);
  }
}

// ---- The index on the copy ----

class CopyIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    make_copy(root_);
    // The live index holds a copy of its own, which the copy's index must not.
    const StoreGuard guard = *lock_store(served_.state());
    sqlite::Connection& conn = store_of(guard).conn();
    // These rows give the later counts of 0 their meaning: they are in the live index and so in
    // the snapshot, and have to be removed on the way to the copy.
    ASSERT_TRUE(conn.execute(
        "INSERT INTO extra_copies (id, copy_id, root, created_at) VALUES "
        "(1, '0f8e5c1a-2b3c-4d5e-8f90-a1b2c3d4e5f6', '/media/copy', '2026-01-01T00:00:00Z');"
        "INSERT INTO extra_copy_files VALUES (1, '2024/a.jpg', 'aa', 5, "
        "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', NULL)"));
    // VACUUM INTO writes the current content as one whole database file, including what still sits
    // in the write-ahead log, which copying library.db alone would miss. It needs a target that
    // doesn't exist yet or is empty.
    auto statement = conn.prepare("VACUUM INTO ?1");
    ASSERT_TRUE(statement);
    ASSERT_TRUE(statement->bind(1, snapshot_.string()));
    ASSERT_TRUE(statement->run());
  }

  [[nodiscard]] std::filesystem::path index() const { return root_ / ".glimmerbox/library.db"; }

  ServedLibrary served_;
  // Must stay above the two paths below, whose initialisers use it; members are initialised in the
  // order they are declared.
  TempDir dir_;
  std::filesystem::path snapshot_ = dir_ / "extra-copy-index.tmp";
  std::filesystem::path root_ = dir_ / "copy";
};

TEST_F(CopyIndex, TheCopyGetsAWholeIndexInTheRollbackJournal) {
  glimmerbox_test::write_file(root_ / ".glimmerbox/library.db.tmp", "left over");
  // SQLite takes files with these names as belonging to the library.db beside them. A stale
  // journal left next to the new index could be replayed into it and damage it.
  for (const char* stale : {"library.db-wal", "library.db-shm", "library.db-journal"}) {
    glimmerbox_test::write_file(root_ / ".glimmerbox" / stale, "stale");
  }
  glimmerbox_test::write_file(index(), "an earlier index");

  const auto copied = copy_index_to_copy(snapshot_, root_, copy_row(root_), kNeverStop);
  ASSERT_TRUE(copied) << copied.error();
  for (const char* gone :
       {"library.db.tmp", "library.db-wal", "library.db-shm", "library.db-journal"}) {
    EXPECT_FALSE(std::filesystem::exists(root_ / ".glimmerbox" / gone)) << gone;
  }
  auto conn = sqlite::Connection::open(index(), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->query_text("PRAGMA integrity_check"), "ok");
  // "delete" is SQLite's name for the rollback journal. Write-ahead mode is recorded in the
  // database file itself, so the value read here is the one that travelled with the copy.
  EXPECT_EQ(conn->query_text("PRAGMA journal_mode"), "delete");
  EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM extra_copies"), 0);
  EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM extra_copy_files"), 0);
  // The version comes over from the live store unchanged, so this number has to follow when the
  // store's own version is raised.
  EXPECT_EQ(conn->query_int64("PRAGMA user_version"), 11);
}

// The calls share one snapshot, which an earlier call may already have switched and emptied, so
// preparing it again has to work. After a failure or a stop, the earlier index must still be there
// byte for byte.
TEST_F(CopyIndex, AFailedCopyLeavesTheEarlierIndex) {
  glimmerbox_test::write_file(index(), "an earlier index");
  const std::filesystem::path temporary = root_ / ".glimmerbox/library.db.tmp";
  {
    // The braces end the injected flush failure before the next call, which has to fail by its
    // stop test alone.
    FileCalls calls;
    calls.fail(FileCall::FlushFile, temporary, EIO);
    EXPECT_EQ(copy_index_to_copy(snapshot_, root_, copy_row(root_), kNeverStop),
              std::unexpected(std::string("Input/output error")));
  }
  EXPECT_EQ(copy_index_to_copy(snapshot_, root_, copy_row(root_), [] { return true; }),
            std::unexpected(std::string("stopped")));
  EXPECT_FALSE(std::filesystem::exists(temporary));

  // The folder is still there and writable, and only the marker is gone. That is enough to refuse,
  // so that an empty mount point isn't filled in place of the drive.
  std::filesystem::remove(copy_marker_path(root_));
  EXPECT_EQ(copy_index_to_copy(snapshot_, root_, copy_row(root_), kNeverStop),
            std::unexpected(std::string("the extra copy's drive isn't connected")));
  EXPECT_EQ(glimmerbox_test::read_file(index()), "an earlier index");

  glimmerbox_test::write_file(dir_ / "not-an-index", "junk junk junk");
  EXPECT_FALSE(copy_index_to_copy(dir_ / "not-an-index", root_, copy_row(root_), kNeverStop));
  EXPECT_EQ(glimmerbox_test::read_file(index()), "an earlier index");
}

// ---- The re-check of the copy's files ----

class Recheck : public ::testing::Test {
 protected:
  // kRecheckAge is 30 days, or 2592000 seconds. The two dates below lie on either side of it: 29
  // days are 2505600 seconds and not yet due, 31 days are 2678400 and due.
  static constexpr std::string_view kNow = "2026-03-01T12:00:00Z";
  static constexpr std::string_view kDays29 = "2026-01-31T12:00:00Z";
  static constexpr std::string_view kDays31 = "2026-01-29T12:00:00Z";

  void SetUp() override {
    make_copy(root_);
    // The file rows belong to this row by its id 1. Its root needn't be root_, as the calls under
    // test are given root_ directly.
    ASSERT_TRUE(execute(
        "INSERT INTO extra_copies (id, copy_id, root, created_at) VALUES "
        "(1, '0f8e5c1a-2b3c-4d5e-8f90-a1b2c3d4e5f6', '/media/copy', '2026-01-01T00:00:00Z')"));
  }

  bool execute(const std::string& sql) {
    // The guard lasts for this one call, which leaves the lock free for the re-check and the row
    // updates that take it themselves.
    const StoreGuard guard = *lock_store(served_.state());
    return store_of(guard).conn().execute(sql).has_value();
  }

  // A file on the copy with its row and its entry in the copy list; `library` says what the
  // library lists for its path (none: nothing).
  void add(const std::string& path, std::string_view bytes, std::string_view checked_at,
           std::optional<std::string> problem = std::nullopt,
           std::optional<std::string> library_hash = std::string()) {
    // The recorded hash comes from the path and not from `bytes`. A test passes as_copied(path)
    // for an intact file and anything else for one that changed on the copy.
    const std::string sha256 = hash::sha256_hex(std::string(path) + " as copied");
    glimmerbox_test::write_file(root_ / path, bytes);
    // Path and problem are put into the SQL text as they are, so test names must not contain a
    // single quote.
    ASSERT_TRUE(execute(fmt::format(
        "INSERT INTO extra_copy_files VALUES (1, '{}', '{}', {}, '{}', '{}', {})", path, sha256,
        bytes.size(), checked_at, checked_at, problem ? fmt::format("'{}'", *problem) : "NULL")));
    // Has to mirror the row just inserted: the re-check picks its files from this list and writes
    // what it finds to the row.
    copy_list_[path] = CopyFile{sha256, bytes.size(), std::string(checked_at), problem};
    // None leaves the path off the library's list, a given hash stands for a library file that has
    // since become another one, and the default repeats the copy's own hash.
    if (library_hash) {
      library_list_[path] =
          LibraryFile{library_hash->empty() ? sha256 : *library_hash, bytes.size()};
    }
  }
  // The bytes that hash to what the copy's row of the path records.
  static std::string as_copied(const std::string& path) { return path + " as copied"; }

  // checked_at and problem of the path's row.
  std::string row_of(const std::string& path) {
    const StoreGuard guard = *lock_store(served_.state());
    auto statement = store_of(guard).conn().prepare(
        "SELECT checked_at, coalesce(problem, '-') FROM extra_copy_files WHERE path = ?1");
    // The bind and the step happen inside this check, so it can't be dropped. The path must have a
    // row, as the columns are read without a further test.
    EXPECT_TRUE(statement && statement->bind(1, path) && statement->step_row());
    return *statement->column_text(0) + " " + *statement->column_text(1);
  }

  // Each call starts from a report of zeros. The lists are passed as const and keep their old
  // dates, so a second call finds the same files due again, whatever the first wrote to the rows.
  RoundReport recheck(const StopTest& stop = kNeverStop) {
    RoundReport report;
    recheck_copy_files(served_.state(), copy_row(root_), root_, copy_list_, library_list_, at(kNow),
                       stop, report);
    return report;
  }

  ServedLibrary served_;
  TempDir dir_;
  std::filesystem::path root_ = dir_ / "copy";
  CopyList copy_list_;
  LibraryList library_list_;
};

TEST_F(Recheck, OnlyFilesDueAreHashedAndWhatIsFoundIsRecorded) {
  add("a-29-days", as_copied("a-29-days"), kDays29);
  add("b-31-days", as_copied("b-31-days"), kDays31);
  add("c-has-a-problem", as_copied("c-has-a-problem"), kDays31, "changed");
  add("d-library-hash-differs", as_copied("d-library-hash-differs"), kDays31, std::nullopt,
      std::string(64, 'e'));
  add("e-not-in-library", as_copied("e-not-in-library"), kDays31, std::nullopt, std::nullopt);
  add("f-changed-on-copy", "other bytes", kDays31);
  add("g-unreadable", as_copied("g-unreadable"), kDays31);
  ReadFailures reads;
  // An open that fails while the copy's marker is in place counts as "missing", even though the
  // file is still in its folder.
  reads.fail(ReadCall::OpenFile, root_ / "g-unreadable", EIO);
  log::Capture capture;

  // Three are checked: b, f and g. Two of them have a problem: f hashes differently and g can't be
  // opened. a isn't due, c already has a problem, and the library no longer lists d and e as they
  // were copied, so those four rows keep their dates.
  EXPECT_EQ(recheck(), (RoundReport{0, 0, 3, 2, false}));
  EXPECT_EQ(row_of("a-29-days"), fmt::format("{} -", kDays29));
  EXPECT_EQ(row_of("b-31-days"), fmt::format("{} -", kNow));
  EXPECT_EQ(row_of("c-has-a-problem"), fmt::format("{} changed", kDays31));
  EXPECT_EQ(row_of("d-library-hash-differs"), fmt::format("{} -", kDays31));
  EXPECT_EQ(row_of("e-not-in-library"), fmt::format("{} -", kDays31));
  EXPECT_EQ(row_of("f-changed-on-copy"), fmt::format("{} changed", kNow));
  EXPECT_EQ(row_of("g-unreadable"), fmt::format("{} missing", kNow));
  EXPECT_TRUE(capture.contains(
      "WARN glimmerbox_core::server::extra_copy: a file on the extra copy isn't as copied; it's "
      "copied again path=f-changed-on-copy problem=changed"));
  EXPECT_TRUE(capture.contains("path=g-unreadable problem=missing"));
}

TEST_F(Recheck, StopsWhenTheCopysDriveGoesAway) {
  // Earliest check first: x, then y, then z.
  add("x", as_copied("x"), "2026-01-01T00:00:00Z");
  add("y", as_copied("y"), "2026-01-02T00:00:00Z");
  add("z", as_copied("z"), "2026-01-03T00:00:00Z");
  // While x is being hashed, the drive goes: its marker and y with it. z would read well.
  bool gone = false;
  // The stop test is asked while the files are being worked on, which makes it a handy moment to
  // take the drive away. It still answers false, so it is the missing marker that has to end the
  // round.
  const StopTest drive_goes = [&] {
    if (!gone) {
      gone = true;
      std::filesystem::remove(copy_marker_path(root_));
      std::filesystem::remove(root_ / "y");
    }
    return false;
  };
  // x was hashed correctly, so its check is recorded although the marker went meanwhile. y can't
  // be found, but with the marker gone that means the drive is away and not that y is missing, so
  // its row stays clean and z is never recorded.
  EXPECT_EQ(recheck(drive_goes).checked, 1u);
  EXPECT_EQ(row_of("x"), fmt::format("{} -", kNow));
  EXPECT_EQ(row_of("y"), "2026-01-02T00:00:00Z -");
  EXPECT_EQ(row_of("z"), "2026-01-03T00:00:00Z -");

  // A stop test that is true records nothing at all.
  make_copy(root_);
  glimmerbox_test::write_file(root_ / "y", as_copied("y"));
  // The marker and y are back and y is still due, so only the stop test keeps its row as it was.
  EXPECT_EQ(recheck([] { return true; }).checked, 0u);
  EXPECT_EQ(row_of("y"), "2026-01-02T00:00:00Z -");
}

TEST_F(Recheck, HandlesAbout512MiBButAFirstLargerFileWhole) {
  // Sparse files of zeros: the test writes almost nothing.
  const std::uint64_t big_size = kRecheckBytesPerRound + kMiB;
  // Works out the big file's hash from one piece of zeros used 513 times, without reading any
  // file.
  hash::Sha256 zeros;
  const std::vector<std::uint8_t> piece(kMiB, 0);
  for (std::uint64_t done = 0; done < big_size; done += kMiB) {
    zeros.update(piece);
  }
  const std::string big_hash = hash::to_hex(zeros.finish());
  const auto add_sparse = [&](const std::string& path, std::uint64_t size, std::string_view sha256,
                              std::string_view checked_at) {
    std::filesystem::create_directories(root_);
    const int fd = ::open((root_ / path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Extending an empty file leaves a hole that reads as zeros, which is what the hash above was
    // taken over, and takes up almost no disk space.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    ASSERT_TRUE(execute(
        fmt::format("INSERT INTO extra_copy_files VALUES (1, '{}', '{}', {}, '{}', '{}', NULL)",
                    path, sha256, size, checked_at, checked_at)));
    copy_list_[path] = CopyFile{std::string(sha256), size, std::string(checked_at), std::nullopt};
    library_list_[path] = LibraryFile{std::string(sha256), size};
  };
  // The earlier date puts big first. Nothing has been handled yet, so it is hashed whole:
  // 537919488 bytes, 1 MiB over the limit of 536870912. That ends the round before small, whose
  // single byte would otherwise be hashed and recorded.
  add_sparse("big", big_size, big_hash, "2026-01-01T00:00:00Z");
  add_sparse("small", 1, hash::sha256_hex(std::string(1, '\0')), "2026-01-02T00:00:00Z");

  EXPECT_EQ(recheck(), (RoundReport{0, 0, 1, 0, false}));
  EXPECT_EQ(row_of("big"), fmt::format("{} -", kNow));
  EXPECT_EQ(row_of("small"), "2026-01-02T00:00:00Z -");
}

// ---- The copy's file rows ----

TEST_F(Recheck, RowsAreForgottenAndMarkedChanged) {
  add("kept", as_copied("kept"), kDays29);
  add("forgotten", as_copied("forgotten"), kDays29);
  mark_copy_file_changed(served_.state(), copy_row(root_), "kept");
  // Marking changes the problem alone; the date of the last check stays.
  EXPECT_EQ(row_of("kept"), fmt::format("{} changed", kDays29));
  ASSERT_TRUE(forget_copy_file(served_.state(), copy_row(root_), "forgotten"));
  // Taken only now, after the two calls that lock the store themselves.
  const StoreGuard guard = *lock_store(served_.state());
  EXPECT_EQ(store_of(guard).conn().query_int64(
                "SELECT COUNT(*) FROM extra_copy_files WHERE path = 'forgotten'"),
            0);
}

TEST_F(Recheck, RowUpdatesNeedTheLibraryThere) {
  add("kept", as_copied("kept"), kDays29);
  // Removing the library's marker makes its identity check fail while the open store can still be
  // read. Forgetting then reports 503 and marking gives up silently, and the row must be unchanged
  // after both.
  std::filesystem::remove(layout::marker_path(served_.library().root()));
  const auto forgotten = forget_copy_file(served_.state(), copy_row(root_), "kept");
  ASSERT_FALSE(forgotten);
  EXPECT_EQ(forgotten.error().status(), 503);
  mark_copy_file_changed(served_.state(), copy_row(root_), "kept");
  EXPECT_EQ(row_of("kept"), fmt::format("{} -", kDays29));
}

}  // namespace
}  // namespace glimmerbox_core::server::safekeeping
