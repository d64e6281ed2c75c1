/*
 * Runs the append, trim and prune calls on real files in temporary folders and checks what is left
 * on disk. The prune tests set file times relative to a fixed `kNow`, so the age limit is tested
 * to the second without waiting. The append tests build logs of exact sizes to land on either side
 * of the trim limit. The last test uses both hooks and three latches to force an append to arrive
 * in the middle of a trim, in an order that doesn't depend on timing.
 */
#include "core/src/server/safekeeping/phone_logs.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace glimmerbox_core::server::phone_logs {
namespace {

using glimmerbox_test::TempDir;
using glimmerbox_test::write_file;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kPhone = "67e55044-10b1-426f-9247-bb680e5fe0c8";
// Whole seconds, so that every file system keeps the back-dated times exactly.
const auto kNow = std::chrono::sys_seconds{std::chrono::seconds{1'717'243'200}};

// The time is set after the write, since writing would move it to the present. The content doesn't
// matter to pruning, which looks at name, file type and time.
void write_written_at(const fs::path& path, std::chrono::system_clock::time_point written) {
  write_file(path, "--- received 2024-05-01T00:00:00Z ---\nhello\n");
  fs::last_write_time(path, std::chrono::file_clock::from_sys(written));
}

TEST(PrunePhoneLogs, RemovesLogsUnusedForThirtyDaysAndTrimLeftovers) {
  TempDir dir;
  const auto folder = dir / "phone-logs";
  struct Case {
    std::string name;
    std::chrono::system_clock::time_point written;
    bool deleted;
  };
  const std::string upper = "67E55044-10B1-426F-9247-BB680E5FE0C8";
  // The first three rows surround the limit: one second past 30 days goes, exactly 30 days stays,
  // and one second short of it stays. The rows for files of no phone are a year old, so only their
  // names can save them.
  const std::vector<Case> cases = {
      {std::string(kPhone) + ".log", kNow - kUnusedLogAge - 1s, true},
      {"11111111-1111-4111-8111-111111111111.log", kNow - kUnusedLogAge, false},
      {"22222222-2222-4222-8222-222222222222.log", kNow - kUnusedLogAge + 1s, false},
      {"33333333-3333-4333-8333-333333333333.log", kNow + 24h * 400, false},
      // Every form of a UUID counts.
      {upper + ".log", kNow - 31 * 24h, true},
      {"{44444444-4444-4444-8444-444444444444}.log", kNow - 31 * 24h, true},
      {"55555555555545558555555555555555.log", kNow - 31 * 24h, true},
      {"urn:uuid:66666666-6666-4666-8666-666666666666.log", kNow - 31 * 24h, true},
      // A trim's leftover goes whatever its age.
      {std::string(kPhone) + ".log.trimming", kNow, true},
      {"77777777-7777-4777-8777-777777777777.log.trimming", kNow + 24h, true},
      // Files of no phone stay.
      {"desktop.log", kNow - 365 * 24h, false},
      {"notes.log.trimming", kNow - 365 * 24h, false},
      {std::string(kPhone) + ".txt", kNow - 365 * 24h, false},
      {std::string(kPhone) + "x.log", kNow - 365 * 24h, false},
      {std::string(kPhone) + ".LOG", kNow - 365 * 24h, false},
  };
  std::uint64_t expected = 0;
  for (const auto& c : cases) {
    write_written_at(folder / c.name, c.written);
    expected += c.deleted ? 1 : 0;
  }
  // A folder by a log's name is no log.
  fs::create_directories(folder / "88888888-8888-4888-8888-888888888888.log" / "inside");
  // Set after "inside" is made, because a new entry updates its folder's time. At this age only
  // the file type check keeps the folder.
  fs::last_write_time(folder / "88888888-8888-4888-8888-888888888888.log",
                      std::chrono::file_clock::from_sys(kNow - 365 * 24h));

  const auto pruned = prune_phone_logs(folder, kNow);
  ASSERT_TRUE(pruned) << pruned.error().display();
  EXPECT_EQ(*pruned, expected);
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(folder / c.name), !c.deleted) << c.name;
  }
  EXPECT_TRUE(fs::exists(folder / "88888888-8888-4888-8888-888888888888.log" / "inside"));

  // Nothing is left to do.
  EXPECT_EQ(prune_phone_logs(folder, kNow), CoreResult<std::uint64_t>(0));
}

TEST(PrunePhoneLogs, AMissingFolderIsNothingToDoAndAnUnlistableOneIsAnError) {
  TempDir dir;
  EXPECT_EQ(prune_phone_logs(dir / "phone-logs", kNow), CoreResult<std::uint64_t>(0));

  // A path that exists but can't be listed must not be taken for a missing folder, which counts as
  // 0.
  write_file(dir / "not-a-folder", "");
  const auto pruned = prune_phone_logs(dir / "not-a-folder", kNow);
  ASSERT_FALSE(pruned);
  EXPECT_EQ(pruned.error(),
            io_error_at(dir / "not-a-folder", std::make_error_code(std::errc::not_a_directory)));
}

const Uuid kDevice = *parse_uuid_strict(kPhone);
constexpr std::string_view kAt = "2024-06-01T12:00:00Z";

TEST(AppendPhoneLog, EachBatchFollowsItsLineAndEndsWithOneLineFeed) {
  TempDir dir;
  const auto folder = dir / "a" / "phone-logs";
  // The three batches cover an empty one, one that needs a line feed added and one that already
  // ends with its own. The empty one leaves a blank line after its header.
  for (const std::string_view batch : {"", "no final line feed", "one\ntwo\n"}) {
    ASSERT_TRUE(append_phone_log(folder, kDevice, batch, kAt));
  }
  EXPECT_EQ(glimmerbox_test::read_file(folder / (std::string(kPhone) + ".log")),
            "--- received 2024-06-01T12:00:00Z ---\n\n"
            "--- received 2024-06-01T12:00:00Z ---\nno final line feed\n"
            "--- received 2024-06-01T12:00:00Z ---\none\ntwo\n");
}

// A log of `size` bytes of lines of `line` bytes each (line feed included), the last one cut.
std::string lines_of(std::size_t size, std::size_t line) {
  std::string text(size, 'x');
  for (std::size_t i = line - 1; i < size; i += line) {
    text[i] = '\n';
  }
  return text;
}

TEST(AppendPhoneLog, ALogBeyondSixMebibytesIsTrimmedToItsLastFiveFromALineStart) {
  TempDir dir;
  const auto log = dir / (std::string(kPhone) + ".log");
  const std::string header = fmt::format("--- received {} ---\n", kAt);
  // What the append brings: its line and a one-byte batch with its added line feed.
  const std::size_t entry = header.size() + 2;

  // The append brings the log to exactly the limit, and a trim needs more than that, so the size
  // stays.
  write_file(log, lines_of(kLogTrimAbove - entry, 100));
  ASSERT_TRUE(append_phone_log(dir.path(), kDevice, "x", kAt));
  EXPECT_EQ(fs::file_size(log), kLogTrimAbove);

  // One byte more.
  write_file(log, lines_of(kLogTrimAbove - entry + 1, 100));
  ASSERT_TRUE(append_phone_log(dir.path(), kDevice, "x", kAt));
  const std::string trimmed = glimmerbox_test::read_file(log);
  EXPECT_LE(trimmed.size(), kLogKeep);
  // The log is now 6291457 bytes, so its tail starts at offset 1048577. The first line feed from
  // there is at 1048599, so 23 bytes go and 5242857 stay; less than one line of 100 is ever
  // dropped here.
  EXPECT_GT(trimmed.size(), kLogKeep - 100);
  EXPECT_TRUE(trimmed.ends_with(header + "x\n"));
  // Whole lines put the first line feed at index 99. A tail kept from its raw start would have it
  // at 22.
  EXPECT_EQ(trimmed.find('\n') % 100, 99u) << "starts at a whole line";
  EXPECT_FALSE(fs::exists(dir / (std::string(kPhone) + ".log.trimming")));

  // A tail without line feeds stays whole.
  write_file(log, std::string(kLogKeep + 10, 'y'));
  ASSERT_TRUE(trim_phone_log(log));
  EXPECT_EQ(glimmerbox_test::read_file(log), std::string(kLogKeep, 'y'));
}

// The hooks are plain function pointers, so their lambdas can't capture; they reach the test's
// latches through these globals.
std::latch* trim_reached = nullptr;
std::latch* trim_released = nullptr;
std::latch* append_waits = nullptr;

TEST(AppendPhoneLog, ABatchSentWhileATrimRunsIsInTheLogAfterwards) {
  TempDir dir;
  const auto log = dir / (std::string(kPhone) + ".log");
  write_file(log, lines_of(kLogTrimAbove + 1000, 100));
  std::latch reached(1), released(1), waits(1);
  trim_reached = &reached;
  trim_released = &released;
  append_waits = &waits;
  set_trim_hook([](const fs::path&) {
    trim_reached->count_down();
    trim_released->wait();
  });
  set_append_waits_hook([] { append_waits->count_down(); });
  std::thread trim([&] { EXPECT_TRUE(trim_phone_log(log)); });
  // From here the trim holds the lock and has read its tail, so the append's attempt to lock is
  // bound to fail and call its hook. Started sooner, the append could take the lock first and
  // `waits` would never be counted down.
  reached.wait();
  std::thread batch([&] { EXPECT_TRUE(append_phone_log(dir.path(), kDevice, "late batch", kAt)); });
  // The batch waits for the trim before it touches the log.
  waits.wait();
  // Released only once the append is known to be waiting. Had it written by now instead, its batch
  // would be missing from the tail already read and lost in the replacement.
  released.count_down();
  trim.join();
  batch.join();
  // The latches die with this test, so a hook left installed would use dangling pointers in a
  // later trim or append.
  set_trim_hook(nullptr);
  set_append_waits_hook(nullptr);
  const std::string content = glimmerbox_test::read_file(log);
  EXPECT_TRUE(content.ends_with(fmt::format("--- received {} ---\nlate batch\n", kAt)));
  // The trim leaves at most `kLogKeep` bytes and the late entry adds 49, so the append doesn't
  // start a second trim.
  EXPECT_LE(content.size(), kLogKeep + 100);
}

}  // namespace
}  // namespace glimmerbox_core::server::phone_logs
