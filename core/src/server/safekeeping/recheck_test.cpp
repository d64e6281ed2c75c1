// The re-check of stored files on a real served library: which files are due, what a pass reads
// and records, when it gives way, and how it stops.

#include "core/src/server/safekeeping/recheck.h"
#include "core/src/server/serving.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "core/src/hash.h"
#include "core/src/log.h"
#include "core/src/platform/files.h"
#include "tests/support/server/items_fixture.h"
#include "tests/support/server/server_fixture.h"

namespace glimmerbox_core::server::recheck {
namespace {

namespace fs = std::filesystem;

// Meant for valid RFC 3339 text: the parse result is dereferenced straight away, and its seconds
// become the time.
UtcTime at(std::string_view text) {
  return UtcTime{parse_rfc3339(text)->seconds};
}

// The other two dates are measured against this one: kLongAgo lies 61 days before it and kRecently
// 12. With a re-check interval of thirty days the first is due and the second isn't.
constexpr std::string_view kNow = "2025-06-01T00:00:00Z";
constexpr std::string_view kLongAgo = "2025-04-01T00:00:00Z";
constexpr std::string_view kRecently = "2025-05-20T00:00:00Z";

// What the read seam does when a file is opened, set by each test.
std::function<void(const fs::path&)> on_open;
// A plain function, because the hook takes no closure; what a test wants done reaches it through
// on_open. The empty result lets the real open go ahead, so passes still hash the files on disk.
std::optional<int> call_on_open(platform::ReadCall call, const fs::path& path) {
  if (call == platform::ReadCall::OpenFile && on_open) {
    on_open(path);
  }
  return std::nullopt;
}

// Runs real passes against a served library. A test adds files and index rows, calls pass() at a
// chosen time and then compares the report with what the index recorded.
class LibraryRecheck : public ::testing::Test {
 public:
  void SetUp() override {
    on_open = nullptr;
    platform::set_read_call_hook(call_on_open);
  }
  // The hook and on_open outlive a test, while the closures in on_open refer to that test's
  // locals. Both are cleared here so that a later read can't call into a finished test.
  void TearDown() override {
    platform::set_read_call_hook(nullptr);
    on_open = nullptr;
  }

  ServerState& state() { return served_.state(); }
  fs::path root() { return served_.library().root(); }

  // A stored file at `path` holding `content`, stored at `stored_at`; gives its hash.
  std::string blob(const std::string& path, std::string_view content, std::string_view stored_at,
                   std::optional<std::string> sha256 = {}) {
    const std::string hash = sha256.value_or(hash::sha256_hex(content));
    fs::create_directories((root() / path).parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before its row appears in the index.
    std::ofstream(root() / path, std::ios::binary) << content;
    add_row(hash, content.size(), path, stored_at);
    return hash;
  }
  // Writes the row alone, so a test can index a path with no file or with a hash that doesn't fit.
  // checked_at is left out and stays null until a check is recorded; stored_at also serves as
  // verified_at.
  void add_row(std::string_view hash, std::uint64_t size, std::string_view path,
               std::string_view stored_at) {
    run_sql(state(), fmt::format("INSERT INTO blobs (sha256, size, state, path, verified_at, "
                                 "stored_at) VALUES ('{}', {}, 'stored', '{}', '{}', '{}')",
                                 hash, size, path, stored_at, stored_at));
  }
  // Gives "none" for a row without a mark. A failed query, or a hash that doesn't match exactly
  // one row, gives "?", which no expectation here accepts.
  std::string problem_of(std::string_view hash) {
    auto guard = lock_store(state());
    auto texts = store_of(*guard).select_texts_with(
        "SELECT COALESCE(check_problem, 'none') FROM blobs WHERE sha256 = ?1", hash);
    return texts && texts->size() == 1 ? texts->front() : "?";
  }
  // Rows start with a null checked_at, so this counts the files whose check was recorded.
  std::int64_t checked() {
    return query_int(state(), "SELECT COUNT(*) FROM blobs WHERE checked_at IS NOT NULL");
  }
  RecheckReport pass(std::string_view now = kNow) { return recheck_pass(state(), at(now), stop_); }

  ServedLibrary served_;
  std::atomic<bool> stop_{false};
};

// Leaves out INFO lines, since a pass that handled files also logs its summary at that level.
std::size_t problem_lines(const log::Capture& capture) {
  std::size_t count = 0;
  for (const std::string& line : capture.lines()) {
    count += line.starts_with("WARN") || line.starts_with("ERROR") ? 1 : 0;
  }
  return count;
}

TEST_F(LibraryRecheck, FilesCheckedRecentlyAreNotDueAndNothingIsLogged) {
  blob("a/one.jpg", "one", kRecently);
  blob("a/two.jpg", "two", kLongAgo);
  // Gives both rows a check 12 days old. The second file was stored 61 days ago and still isn't
  // due, so a recorded check counts before the storing date.
  run_sql(state(), fmt::format("UPDATE blobs SET checked_at = '{}'", kRecently));
  const log::Capture capture;
  EXPECT_TRUE(
      with_store(state(), [](store::Store& store) { return due_blobs(store, at(kNow)); })->empty());
  EXPECT_EQ(pass(), RecheckReport{});
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(LibraryRecheck, AFullBatchIsAllRecordedAndAsksForMore) {
  // The files hold about 500 KiB together, far below the pass's byte limit, so it is the full
  // batch that sets `more`. The number at the end keeps contents with the same letter apart and so
  // gives every row its own hash. The newest row is the one left over.
  for (int n = 0; n < 501; ++n) {
    blob(fmt::format("batch/{}.jpg", n),
         std::string(1024, static_cast<char>('a' + n % 26)) + std::to_string(n),
         n == 500 ? kRecently : kLongAgo);
  }
  EXPECT_EQ(pass(), (RecheckReport{500, 0, 0, true}));
  EXPECT_EQ(checked(), 500);
}

// The byte limit is tested before a file is begun, not within it. The first file, 513 MiB, starts
// with nothing handled and is read whole; the total then exceeds 512 MiB, so the loop stops ahead
// of the second file with `more` set.
TEST_F(LibraryRecheck, ALargeFirstFileIsCheckedAndEndsThePassWithMore) {
  fs::create_directories(root() / "big");
  const int fd = ::open((root() / "big/video.mov").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  const std::uint64_t size = kRecheckPassBytes + 1024 * 1024;
  // Extending the empty file makes a hole that reads back as zeros, so its 513 MiB needn't be
  // written.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
  // Any indexed hash will do: hashing the zeros here too would only double the test's time.
  const std::string big(64, 'b');
  add_row(big, size, "big/video.mov", "2025-01-01T00:00:00Z");
  const std::string next = blob("big/next.jpg", "next", kLongAgo);
  EXPECT_EQ(pass(), (RecheckReport{0, 1, 0, true}));
  EXPECT_EQ(problem_of(big), "changed");
  EXPECT_EQ(checked(), 1);
}

TEST_F(LibraryRecheck, AnEditedFileIsMarkedChangedUntilItsBytesComeBack) {
  const std::string hash = blob("e/photo.jpg", "as stored", kLongAgo);
  // Both texts are nine bytes long, so the size gives nothing away and the hash has to find the
  // edit.
  std::ofstream(root() / "e/photo.jpg", std::ios::binary) << "edited!!!";
  {
    const log::Capture capture;
    EXPECT_EQ(pass(), (RecheckReport{0, 1, 0, false}));
    EXPECT_TRUE(capture.contains("A LIBRARY FILE NO LONGER MATCHES ITS HASH"));
    EXPECT_TRUE(capture.contains("expected=" + hash));
    EXPECT_TRUE(capture.contains("found=" + hash::sha256_hex(std::string_view("edited!!!"))));
  }
  EXPECT_EQ(problem_of(hash), "changed");
  std::ofstream(root() / "e/photo.jpg", std::ios::binary) << "as stored";
  // The first pass recorded its check on 1 June. On 30 June that is 29 days old and the file is
  // left alone, though its bytes are right again; on 2 July it is 31 days old, the file is read
  // and the mark goes.
  EXPECT_EQ(pass("2025-06-30T00:00:00Z"), RecheckReport{});
  EXPECT_EQ(pass("2025-07-02T00:00:00Z"), (RecheckReport{1, 0, 0, false}));
  EXPECT_EQ(problem_of(hash), "none");
}

TEST_F(LibraryRecheck, ADeletedFileIsMissingWithAWarning) {
  const std::string hash = blob("d/gone.jpg", "gone", kLongAgo);
  fs::remove(root() / "d/gone.jpg");
  const log::Capture capture;
  // The file can't be opened but the library itself is still there, so the pass records the file
  // as missing instead of ending early.
  EXPECT_EQ(pass(), (RecheckReport{0, 0, 1, false}));
  EXPECT_TRUE(
      capture.contains("WARN glimmerbox_core::server::recheck: a library file is missing "
                       "or unreadable path=d/gone.jpg"));
  EXPECT_EQ(problem_of(hash), "missing");
}

TEST_F(LibraryRecheck, AnUnsafePathCountsAsMissingWithoutAWarning) {
  const std::string hash(64, 'c');
  // The path leads out of the library root and is refused before a file is opened. The warning
  // belongs to the failed read, so the mark is recorded without one.
  add_row(hash, 3, "../outside.jpg", kLongAgo);
  const log::Capture capture;
  EXPECT_EQ(pass(), (RecheckReport{0, 0, 1, false}));
  EXPECT_EQ(problem_lines(capture), 0u);
  EXPECT_EQ(problem_of(hash), "missing");
}

TEST_F(LibraryRecheck, AVerificationsMarkWaitsThirtyDays) {
  const std::string hash = blob("v/photo.jpg", "photo", kLongAgo);
  ASSERT_TRUE(with_store(state(), [&](store::Store& store) {
    return record_blob_check(store, hash, BlobProblem::changed, kNow);
  }));
  // Asks the due query directly, so no file is read and the mark set above stays as it was.
  const auto due_at = [&](std::string_view now) {
    return with_store(state(), [&](store::Store& store) { return due_blobs(store, at(now)); })
        ->size();
  };
  // One second short of thirty days after the record the file isn't due; one second past them it
  // is.
  EXPECT_EQ(due_at("2025-06-30T23:59:59Z"), 0u);
  EXPECT_EQ(due_at("2025-07-01T00:00:01Z"), 1u);
  EXPECT_EQ(problem_of(hash), "changed");
}

TEST_F(LibraryRecheck, ThePassGivesWayToUploadsAndFileWork) {
  blob("u/photo.jpg", "photo", kLongAgo);
  // Deletes the earlier row first, so the date given here is the one that decides whether an
  // upload is active.
  const auto upload_touched = [&](std::string_view updated_at) {
    run_sql(state(), "DELETE FROM uploads");
    run_sql(state(),
            fmt::format("INSERT INTO uploads (upload_id, device_id, chunk_size, state, "
                        "created_at, updated_at) VALUES ('{}', '{}', 1, 'receiving', "
                        "'{}', '{}')",
                        uuid_text(*new_uuid()), uuid_text(*new_uuid()), kLongAgo, updated_at));
  };
  // The quiet time of 120 s puts the cutoff at 23:58:00, so this upload still counts as active.
  upload_touched("2025-05-31T23:58:01Z");  // 119 s before now
  EXPECT_EQ(pass(), RecheckReport{});
  ++state().upload_checks->in_flight;
  // Now older than the cutoff, the upload no longer holds the pass back. The raised in_flight
  // count is what makes the next pass skip.
  upload_touched("2025-05-31T23:57:59Z");  // 121 s before now
  EXPECT_EQ(pass(), RecheckReport{});
  --state().upload_checks->in_flight;
  EXPECT_EQ(pass(), (RecheckReport{1, 0, 0, false}));
  // The pass counts its own hashing as file work too, and has to give that count back or later
  // passes would be skipped.
  EXPECT_EQ(state().upload_checks->in_flight.load(), 0u);
}

TEST_F(LibraryRecheck, ALibraryGoneMidPassRecordsNothingMore) {
  blob("g/1.jpg", "first", "2025-03-01T00:00:00Z");
  const std::string second = blob("g/2.jpg", "second", kLongAgo);
  const fs::path away = root().parent_path() / "renamed-away";
  // The first file has the older date and is read normally. The folder moves away just as the
  // second is opened, so the read fails, the pass finds the library gone and ends without marking
  // that file missing.
  on_open = [&](const fs::path& path) {
    if (path.filename() == "2.jpg") {
      fs::rename(root(), away);
    }
  };
  EXPECT_EQ(pass(), (RecheckReport{1, 0, 0, false}));
  fs::rename(away, root());
  EXPECT_EQ(problem_of(second), "none");
  EXPECT_EQ(checked(), 1);
}

TEST_F(LibraryRecheck, EitherStopFlagEndsAHashInProgress) {
  for (const bool own : {true, false}) {
    SCOPED_TRACE(own ? "the thread's flag" : "the file-work flag");
    const std::string hash = blob(own ? "s/a.jpg" : "s/b.jpg", "content", kLongAgo);
    std::atomic<bool>& flag = own ? stop_ : state().upload_checks->stop;
    // The flag goes up when the file is opened, after the pass has looked at its stop flag for
    // this file. It is therefore the hash that notices it and gives no result, and nothing is
    // recorded.
    on_open = [&](const fs::path&) { flag = true; };
    EXPECT_EQ(pass(), RecheckReport{});
    EXPECT_EQ(checked(), 0);
    EXPECT_EQ(state().upload_checks->in_flight.load(), 0u);
    flag = false;
    on_open = nullptr;
    // Both rounds store the same content and so the same hash; the first row has to go before the
    // second is added.
    run_sql(state(), fmt::format("DELETE FROM blobs WHERE sha256 = '{}'", hash));
  }
}

// The bytes this process has read so far.
std::uint64_t bytes_read_here() {
  // On Linux the rchar line counts the bytes that read calls returned to the whole process,
  // whichever thread made them.
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") {
      return value;
    }
  }
  return 0;
}

TEST_F(LibraryRecheck, EitherStopFlagEndsTheHashOfALargeFileMidWay) {
  // Holes read back as zeros: far more than is read before the flag is set.
  fs::create_directories(root() / "big");
  // 256 GiB, as a hole that takes almost no disk space. The stopped hash records nothing, so the
  // same row is still due in the second round.
  const std::uint64_t size = 256ULL << 30;
  { std::ofstream(root() / "big/long.mov"); }
  ASSERT_EQ(::truncate((root() / "big/long.mov").c_str(), static_cast<off_t>(size)), 0);
  add_row(std::string(64, 'a'), size, "big/long.mov", kLongAgo);
  for (const bool own : {true, false}) {
    SCOPED_TRACE(own ? "the thread's flag" : "the file-work flag");
    std::atomic<bool>& flag = own ? stop_ : state().upload_checks->stop;
    const std::uint64_t before = bytes_read_here();
    // Sets the flag once a few pieces of the file were read.
    std::thread setter([&] {
      while (bytes_read_here() < before + 4 * hash::kFileHashBufferSize) {
        std::this_thread::yield();
      }
      flag = true;
    });
    EXPECT_EQ(pass(), RecheckReport{});
    // Joined before the round ends, because the thread uses this round's locals by reference.
    setter.join();
    // Less than 128 GiB read shows that the hash ended early and didn't run to the end of the
    // file.
    EXPECT_LT(bytes_read_here() - before, size / 2);
    EXPECT_EQ(checked(), 0);
    EXPECT_EQ(state().upload_checks->in_flight.load(), 0u);
    flag = false;
  }
}

TEST_F(LibraryRecheck, ProblemCountsGiveBothMarksAndTheEarliestCheck) {
  const std::string a = blob("p/a.jpg", "a", kLongAgo);
  const std::string b = blob("p/b.jpg", "b", kLongAgo);
  const std::string c = blob("p/c.jpg", "c", kLongAgo);
  blob("p/d.jpg", "d", kLongAgo);
  ASSERT_TRUE(with_store(state(), [&](store::Store& store) -> ApiResult<void> {
    GX_TRY(record_blob_check(store, a, BlobProblem::changed, "2025-05-03T00:00:00Z"));
    GX_TRY(record_blob_check(store, b, BlobProblem::missing, "2025-05-02T00:00:00Z"));
    GX_TRY(record_blob_check(store, c, BlobProblem::missing, "2025-05-04T00:00:00Z"));
    return {};
  }));
  // The earliest check is the one of 2 May, though it was written second. The fourth file has no
  // recorded check, so it adds to neither count and its older storing date isn't taken for a
  // check.
  EXPECT_EQ(with_store(state(), [](store::Store& store) { return check_problem_counts(store); }),
            (CheckProblemCounts{1, 2, "2025-05-02T00:00:00Z"}));
}

TEST_F(LibraryRecheck, TheThreadEndsWhenItsHandleGoes) {
  // With no files due the thread soon waits in steps of one second, looking at its flag before
  // each, so the join needn't sit out the full minute.
  auto started = serving::start_library_recheck(state());
  ASSERT_TRUE(started && *started);
  // The handle sets the thread's flag and joins it, whatever the thread was doing.
  started->reset();
}

}  // namespace
}  // namespace glimmerbox_core::server::recheck
