// The library going away and coming back, disconnecting it, the periodic tasks, contact times and
// what phones are doing. The drive going away is the library's folder renamed away and back; a
// process out of descriptors is this one with its soft limit lowered and every descriptor taken.

#include "core/src/server/lifecycle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "core/src/identity.h"
#include "core/src/layout.h"
#include "core/src/log.h"
#include "core/src/server/store/contacts.h"
#include "tests/support/sanitizers.h"
#include "tests/support/server/server_fixture.h"

namespace glimmerbox_core::server {
namespace {

namespace fs = std::filesystem;

// Counts lines, not occurrences: a line holding the text twice counts once. Tests use it to show
// that a warning is logged once and not at every check.
std::size_t lines_with(const log::Capture& capture, std::string_view text) {
  return static_cast<std::size_t>(std::ranges::count_if(
      capture.lines(), [&](const std::string& line) { return line.find(text) != line.npos; }));
}

// Uses up every descriptor this process may still open, under a soft limit lowered for the
// purpose, so that the next open() fails with EMFILE as in a process whose connections took them
// all; gives the descriptors and the limit back when it goes.
class DescriptorsUsedUp {
 public:
  // A failure here is reported with ADD_FAILURE, as gtest's fatal assertions can't be used in a
  // constructor. After an early return error_ is still 0, so a test that asserts EMFILE stops
  // there.
  DescriptorsUsedUp() {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) {
      ADD_FAILURE() << "getrlimit: " << std::strerror(errno);
      return;
    }
    rlimit lowered = saved_;
    // Never raises the limit: 1024 becomes 256, while 100 stays 100. Only the soft limit changes,
    // so the process may set it back without privileges.
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, kLowered);
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) {
      ADD_FAILURE() << "setrlimit: " << std::strerror(errno);
      return;
    }
    lowered_ = true;
    // open() gives the lowest free number, which is below the limit, so at most 256 descriptors
    // are held and the vector doesn't grow while they run out.
    held_.reserve(kLowered);
    while (true) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        // Kept at once, since a later call may overwrite errno.
        error_ = errno;
        break;
      }
      held_.push_back(fd);
    }
  }
  ~DescriptorsUsedUp() {
    for (const int fd : held_) {
      ::close(fd);
    }
    // Without this an early return in the constructor would set a limit that may never have been
    // read.
    if (lowered_) {
      ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
  }
  DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
  DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

  // Why the last open() failed.
  [[nodiscard]] int error() const { return error_; }

 private:
  static constexpr rlim_t kLowered = 256;
  rlimit saved_{};
  bool lowered_ = false;
  std::vector<int> held_;
  int error_ = 0;
};

// Serves a fresh library for each test and plays the drive's coming and going by renaming its
// root. The check loops aren't started here: a test calls check_library itself, or starts a loop,
// to have a change noticed.
class LifecycleTest : public ::testing::Test {
 protected:
  ServerState& state() { return served_.state(); }
  const fs::path& root() const { return served_.library().root(); }
  void go_away() { fs::rename(root(), away_); }
  void come_back() { fs::rename(away_, root()); }
  // The early return matters: EXPECT_FALSE doesn't end the function, and asking an expected that
  // holds a guard for its error is undefined. The empty text then fails the caller's comparison.
  std::string unavailable_message() {
    auto refused = lock_store(state());
    EXPECT_FALSE(refused);
    if (refused) {
      return "";
    }
    EXPECT_EQ(refused.error().status(), 503);
    EXPECT_EQ(refused.error().code(), "library_unavailable");
    return refused.error().message();
  }
  bool is_open() {
    return std::holds_alternative<LibraryAvailability::Open>(library_state(state()).value);
  }

  ServedLibrary served_;
  // Declared after served_, because its initializer reads root() from it. The path is a sibling of
  // the root, so the rename moves no files.
  fs::path away_ = root().string() + "-away";
};

TEST_F(LifecycleTest, TheLibraryGoesAwayAndComesBack) {
  log::Capture capture;
  EXPECT_TRUE(state().check_library().empty());
  EXPECT_TRUE(is_open());

  go_away();
  EXPECT_TRUE(state().check_library().empty());
  const auto away = std::get<LibraryAvailability::Away>(library_state(state()).value);
  EXPECT_FALSE(away.message.empty());
  // What a refused request says is the message stored in Away when the loss was noticed.
  EXPECT_EQ(unavailable_message(), away.message);
  EXPECT_TRUE(state().upload_checks->stop);
  // Still away: nothing more is logged, and when it went stays.
  EXPECT_TRUE(state().check_library().empty());
  EXPECT_EQ(std::get<LibraryAvailability::Away>(library_state(state()).value), away);
  // Two checks, one line: the second finds the state Away and goes to reopen_library, which finds
  // nothing and returns without logging.
  EXPECT_EQ(lines_with(capture, "the library's drive went away; waiting for it to come back"), 1u);

  come_back();
  // One check is enough to reopen. It hands back the upload checks of the new store's first
  // maintenance pass, none here.
  EXPECT_TRUE(state().check_library().empty());
  EXPECT_TRUE(is_open());
  EXPECT_FALSE(state().upload_checks->stop);
  EXPECT_TRUE(lock_store(state()));
  EXPECT_EQ(lines_with(capture, "the library is back; carrying on"), 1u);
  EXPECT_TRUE(capture.contains(fmt::format("library={}", path_text(root()))));
}

// EMFILE isn't among kLibraryGoneErrors, so check_library leaves the store open and only sets
// check_failing. That flag is what limits the log to one line when a run of failures begins and
// one when it ends.
TEST_F(LifecycleTest, ACheckThatCantLookKeepsTheLibraryOpenAndSaysSoOncePerRun) {
  if (glimmerbox_test::kSanitized) {
    GTEST_SKIP() << "uses up the descriptors that the sanitizers' runtime needs";
  }
  log::Capture capture;
  const auto cant_check = [&] { return lines_with(capture, "couldn't check the library: "); };
  const auto checked_again = [&] {
    return lines_with(capture, "the library can be checked again");
  };
  {
    DescriptorsUsedUp used_up;
    ASSERT_EQ(used_up.error(), EMFILE);
    // The first check turns check_failing from false to true and warns; the second and third find
    // it true already and stay silent.
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(state().check_library().empty());
    }
    EXPECT_TRUE(is_open());
  }
  EXPECT_FALSE(state().upload_checks->stop);
  EXPECT_TRUE(lock_store(state()));
  EXPECT_EQ(cant_check(), 1u);
  EXPECT_EQ(lines_with(capture, ": Too many open files; keeping it open"), 1u);
  EXPECT_EQ(lines_with(capture, "the library's drive went away"), 0u);
  // The first of these succeeds, clears check_failing and logs the line; the second finds it clear
  // and logs nothing.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(state().check_library().empty());
  }
  EXPECT_EQ(checked_again(), 1u);

  // A later run is told again. A library that goes away right after it is lost all the same, and
  // its return is no end of that run.
  {
    DescriptorsUsedUp used_up;
    ASSERT_EQ(used_up.error(), EMFILE);
    (void)state().check_library();
  }
  EXPECT_EQ(cant_check(), 2u);
  // check_failing is still set from the shortage at this point. The loss clears it, which the last
  // count in this test depends on.
  go_away();
  (void)state().check_library();
  EXPECT_FALSE(is_open());
  EXPECT_EQ(lines_with(capture, "the library's drive went away"), 1u);
  come_back();
  (void)state().check_library();
  (void)state().check_library();
  EXPECT_TRUE(is_open());
  // The first check after the return reopens the library and the second takes the Open branch. Had
  // check_failing outlived the loss, that second check would have logged the line again and made
  // this 2.
  EXPECT_EQ(checked_again(), 1u);
}

// Covers both ways library_went_away says yes: an error from the list, as when a file stands on
// the way to the marker (ENOTDIR), and a marker that was read but is damaged or belongs to another
// library, which carries no OS error.
TEST(LibraryCheck, WhatTheFolderHoldsNowTellsTheLibraryWentAway) {
  struct Case {
    std::string_view what;
    std::function<void(const glimmerbox_test::TestLibrary&)> change;
  };
  const std::vector<Case> cases = {
      {"a file in the folder's place",
       [](const glimmerbox_test::TestLibrary& library) {
         fs::rename(library.root(), library.root().string() + "-away");
         glimmerbox_test::write_file(library.root(), "not a folder");
       }},
      {"another library in the folder's place",
       [](const glimmerbox_test::TestLibrary& library) {
         fs::rename(library.root(), library.root().string() + "-away");
         ASSERT_TRUE(layout::create_library(library.root()));
       }},
      {"a damaged marker",
       [](const glimmerbox_test::TestLibrary& library) {
         fs::remove(layout::marker_path(library.root()));
         // JSON cut off after a key: the file can be read but not parsed, so this is a damaged
         // marker and not a failed read.
         glimmerbox_test::write_file(layout::marker_path(library.root()), "{\"format_version\":");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs its own library, as it leaves this one closed and its folder changed. The
    // capture starts after serving has begun, so it holds only what the change leads to.
    ServedLibrary served;
    log::Capture capture;
    c.change(served.library());
    EXPECT_TRUE(served.state().check_library().empty());
    EXPECT_TRUE(
        std::holds_alternative<LibraryAvailability::Away>(library_state(served.state()).value));
    EXPECT_EQ(lines_with(capture, "the library's drive went away"), 1u);
    // Shows that the branch that keeps the store open wasn't taken on the way.
    EXPECT_EQ(lines_with(capture, "couldn't check the library"), 0u);
  }
}

TEST_F(LifecycleTest, ALibraryThatComesBackWithAnotherKeyIsRefusedOnce) {
  go_away();
  (void)state().check_library();
  // Taken before the refusals, because refuse() replaces the whole Away value. It must carry the
  // time of the loss over, not the time of the refusal.
  const std::string since = std::get<LibraryAvailability::Away>(library_state(state()).value).since;
  // The same library, but its key was made again elsewhere.
  come_back();
  // With the file gone, ensure_identity_key makes a new key while the library's id stays the same.
  // The reopening therefore passes the id comparison and stops at the key.
  fs::remove(identity::identity_key_path(served_.library().layout()));
  ASSERT_TRUE(identity::ensure_identity_key(served_.library().layout()));

  log::Capture capture;
  const std::string expected = fmt::format(
      "the drive is back, but the library can't be opened: the library at {} has another key "
      "than the one this desktop started with",
      path_text(root()));
  // Each check tries the reopening again and is refused with the same text. The second finds that
  // text in Away already, so the warning is counted once below.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(state().check_library().empty());
    EXPECT_EQ(library_state(state()),
              (LibraryAvailability{LibraryAvailability::Away{since, expected}}));
  }
  EXPECT_EQ(unavailable_message(), expected);
  EXPECT_EQ(lines_with(capture, expected), 1u);
  EXPECT_FALSE(state().reconnect_library());
}

TEST_F(LifecycleTest, AnotherLibraryInTheLibrarysPlaceIsNotServed) {
  go_away();
  (void)state().check_library();
  const auto away = library_state(state());
  ASSERT_TRUE(layout::create_library(root()));
  EXPECT_TRUE(state().check_library().empty());
  // The whole state is unchanged, message included. A folder taken for the library and then
  // refused would have replaced the message with the reason, so the search itself passed this one
  // over.
  EXPECT_EQ(library_state(state()), away);
  EXPECT_FALSE(state().reconnect_library());
}

TEST_F(LifecycleTest, DisconnectAndReconnect) {
  log::Capture capture;
  ASSERT_TRUE(state().disconnect_library());
  EXPECT_TRUE(capture.contains("library disconnected; its drive can be ejected"));
  EXPECT_EQ(unavailable_message(), "the library was disconnected on the desktop");
  EXPECT_TRUE(state().upload_checks->stop);
  // Its drive stays plugged in: it stays disconnected until the desktop reconnects it.
  EXPECT_TRUE(state().check_library().empty());
  EXPECT_FALSE(is_open());
  // The desktop's request goes straight to reopen_library, whatever drive_gone says; only the
  // periodic check waits for that flag.
  ASSERT_TRUE(state().reconnect_library());
  EXPECT_TRUE(is_open());
  EXPECT_TRUE(state().reconnect_library());  // open already

  // Disconnected, unplugged and plugged back: it comes back by itself.
  ASSERT_TRUE(state().disconnect_library());
  // The check that follows only records the drive as gone. Reopening is left to a later check,
  // which is why another one is needed after come_back().
  go_away();
  (void)state().check_library();
  const auto gone = std::get<LibraryAvailability::Disconnected>(library_state(state()).value);
  EXPECT_TRUE(gone.drive_gone);
  auto refused = state().reconnect_library();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status(), 503);
  // reopen_library found nothing and left the state Disconnected, which has no message of its own,
  // so reconnect_library gives this fixed text.
  EXPECT_EQ(refused.error().message(), "the library's drive isn't plugged in");
  come_back();
  (void)state().check_library();
  EXPECT_TRUE(is_open());
}

TEST_F(LifecycleTest, UploadChecksStillRunningHoldOffReopeningAndDisconnectSaysSo) {
  // Stands for a running upload check; no thread is behind it, so the count stays at 1 until the
  // test changes it.
  state().upload_checks->in_flight = 1;
  // The count is looked at every 50 ms and the wait must be exceeded: looks at about 0, 50 and 100
  // ms go on, and the one at about 150 ms gives up.
  auto refused = state().disconnect_library(std::chrono::milliseconds(120));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status(), 500);
  EXPECT_EQ(refused.error().message(),
            "a check of an uploaded file is still finishing; wait a moment before ejecting the "
            "drive");
  EXPECT_FALSE(is_open());  // closed all the same
  // A non-zero count makes reopen_library return before it looks for the drive. The state stays
  // Disconnected, hence the same text as for a missing drive.
  auto not_yet = state().reconnect_library();
  ASSERT_FALSE(not_yet);
  EXPECT_EQ(not_yet.error().message(), "the library's drive isn't plugged in");
  EXPECT_FALSE(is_open());

  // A check that ends while disconnect waits lets it succeed.
  std::thread finish([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    state().upload_checks->in_flight = 0;
  });
  // The store is closed already, so this call only waits for the count. It drops to 0 after about
  // 100 ms, far inside the ten seconds.
  EXPECT_TRUE(state().disconnect_library(std::chrono::seconds(10)));
  finish.join();
  EXPECT_TRUE(state().reconnect_library());
}

// Follows the order in which busy_reason asks: running checks, recent contact, then uploads in the
// index. Each earlier reason is cleared before the next is tried, as it would hide it.
TEST_F(LifecycleTest, WhatPhonesAreDoing) {
  const auto busy = [&] { return state().busy_reason(kUpdateUploadWindow, kUpdateContactWindow); };
  EXPECT_EQ(busy(), std::nullopt);

  state().upload_checks->in_flight = 1;
  EXPECT_EQ(busy(), "a phone's new files are being checked");
  state().upload_checks->in_flight = 0;

  state().last_phone_activity->at = std::chrono::steady_clock::now();
  EXPECT_EQ(busy(), "a phone is talking to this PC");
  // No elapsed time is below a window of zero, so the contact just recorded doesn't count and the
  // question moves on to the uploads.
  EXPECT_EQ(state().busy_reason(kUpdateUploadWindow, std::chrono::seconds(0)), std::nullopt);
  state().last_phone_activity->at.reset();

  {
    auto guard = lock_store(state());
    ASSERT_TRUE(guard);
    // The row is marked failed on purpose: an upload counts by how recent it is, whatever became
    // of it.
    ASSERT_TRUE(store_of(*guard).conn().execute(fmt::format(
        "INSERT INTO uploads (upload_id, device_id, chunk_size, state, created_at, updated_at)"
        " VALUES ('{}', 'x', 4, 'failed', '{}', '{}')",
        uuid_text(*new_uuid()), now_rfc3339(), now_rfc3339())));
  }
  EXPECT_EQ(busy(), "phones are backing up");
  // A negative window puts the cutoff five seconds ahead of now, so the row just written is older
  // than it.
  EXPECT_EQ(state().busy_reason(std::chrono::seconds(-5), kUpdateContactWindow), std::nullopt);
  // The subtraction doesn't overflow: about 1.7 billion seconds minus the 64-bit maximum still
  // fits. The cutoff is missing because a time that far back can't be written as RFC 3339 text.
  EXPECT_EQ(state().busy_reason(std::chrono::seconds::max(), kUpdateContactWindow),
            "the clock can't be read");
  {
    auto guard = lock_store(state());
    // With the table renamed the query fails. That is reported as busy, so an unreadable index is
    // never taken for idle phones.
    ASSERT_TRUE(store_of(*guard).conn().execute("ALTER TABLE uploads RENAME TO elsewhere"));
  }
  EXPECT_EQ(busy(), "the index can't be read");

  // A closed library isn't busy.
  ASSERT_TRUE(state().disconnect_library());
  // This question comes after the in-memory ones, so it gives nothing only because no check is in
  // flight and no contact is recorded.
  EXPECT_EQ(busy(), std::nullopt);
}

TEST_F(LifecycleTest, ContactTimesAreWrittenAndOnlyWhatWasWrittenIsForgotten) {
  const Uuid anna = *new_uuid();
  // Takes the store lock and gives it back on return, so that run_maintenance and
  // flush_contact_times can take it between calls.
  const auto stored = [&]() -> std::optional<std::string> {
    auto guard = lock_store(state());
    auto text = store_of(*guard).conn().query_text(
        "SELECT last_seen_at FROM device_contacts WHERE device_id = '" + uuid_text(anna) + "'");
    return text ? std::optional<std::string>(*text) : std::nullopt;
  };
  state().contact_times->times[anna] = "2026-01-01T10:00:00Z";
  (void)state().run_maintenance();
  EXPECT_EQ(stored(), "2026-01-01T10:00:00Z");
  // The entry goes because its time still equals the one written; a newer time set meanwhile would
  // have stayed for the next run.
  EXPECT_TRUE(phones_last_heard(state()).empty());

  state().contact_times->times[anna] = "2026-01-01T11:00:00Z";
  flush_contact_times(state());
  EXPECT_EQ(stored(), "2026-01-01T11:00:00Z");
  EXPECT_EQ(phones_last_heard(state()).size(), 1u);  // flushing keeps the map

  // A closed library: nothing happens, nothing is logged.
  ASSERT_TRUE(state().disconnect_library());
  log::Capture capture;
  EXPECT_TRUE(state().run_maintenance().empty());
  flush_contact_times(state());
  EXPECT_TRUE(capture.lines().empty());
  // The refused lock ends both calls before they touch the map, so the time waits in memory for a
  // library that is open again.
  EXPECT_EQ(phones_last_heard(state()).size(), 1u);
}

TEST_F(LifecycleTest, APeriodicJobThatFailsIsLoggedAndTheTaskGoesOn) {
  log::Capture capture;
  // Atomic, as the job counts on the blocking pool while the test reads. It is declared before the
  // task, whose destructor stops the job before the counter goes.
  std::atomic<int> runs{0};
  PeriodicTask task(
      state(), std::chrono::milliseconds(5),
      [&]() -> std::vector<store::UploadCheck> {
        if (++runs == 1) {
          throw std::runtime_error("the first run breaks");
        }
        return {};
      },
      "library check panicked");
  // A task that died after the throw would never reach three runs; the deadline turns that into a
  // failed expectation and not a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (runs < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  task.stop();
  // Read after stop(), which waits for a run in progress, so the number is final. The 30 ms pause
  // below spans six periods, enough for a task still alive to show itself.
  const int after_stop = runs;
  EXPECT_GE(after_stop, 3);
  EXPECT_EQ(lines_with(capture, "library check panicked error=\"the first run breaks\""), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(runs, after_stop);
  task.stop();  // again: nothing
}

TEST_F(LifecycleTest, TheLibraryCheckLoopNoticesTheLibraryGoingAndComing) {
  auto check = library_check_loop(state(), std::chrono::milliseconds(20));
  // Runs beside the library check to show that the two get along on one state: while the library
  // is closed, maintenance is refused the lock and does nothing.
  auto maintenance = maintenance_loop(state(), std::chrono::milliseconds(20));
  // Waits for the loop to notice, for up to 20 seconds, then reads the state afresh so that a
  // timeout comes out as false.
  const auto wait_for = [&](bool open) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (is_open() != open && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return is_open() == open;
  };
  go_away();
  EXPECT_TRUE(wait_for(false));
  come_back();
  EXPECT_TRUE(wait_for(true));
  check->stop();
  maintenance->stop();
}

TEST(LibraryCheck, SealedRequestsAreRefusedWhileTheLibraryIsAwayAndServedWhenItIsBack) {
  ServedLibrary served;
  glimmerbox_test::SimulatedPhone phone = served.paired_phone();
  auto check = library_check_loop(served.state(), std::chrono::milliseconds(20));
  // Repeats the request until the wanted answer comes, since the loop needs a run or two to notice
  // a change and other answers may come first. An empty message means that only the status is
  // compared.
  const auto answer_soon = [&](int status, std::string_view message) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (true) {
      auto answer = phone.request("POST", "/v2/assets/status", R"({"asset_keys":[]})");
      EXPECT_TRUE(answer) << answer.error();
      auto error =
          answer ? glimmerbox_test::parse_api_error(answer->body) : std::unexpected(std::string());
      const bool matches = answer && answer->status() == status &&
                           (message.empty() || (error && error->message == message &&
                                                error->code == "library_unavailable"));
      if (matches || std::chrono::steady_clock::now() > deadline) {
        return matches;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  const fs::path root = served.library().root();
  const fs::path away = root.string() + "-away";
  EXPECT_TRUE(answer_soon(200, ""));
  fs::rename(root, away);
  // Runs the same identity check as the loop, because its error text is what the loop stores in
  // Away and the phone is then told.
  const auto gone = layout::check_library_identity(served.library().layout());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(answer_soon(503, gone.error().display()));

  const fs::path key_file = away / ".glimmerbox" / "identity.key";
  const std::string own_key = glimmerbox_test::read_file(key_file);
  // Removed while the folder is still away: were the old key there on the return, the loop could
  // reopen the library before the new key was made.
  fs::remove(key_file);
  fs::rename(away, root);
  // Until this has run the loop may find a library without a key and refuse it with another text;
  // answer_soon passes over such answers.
  ASSERT_TRUE(identity::ensure_identity_key(served.library().layout()));
  EXPECT_TRUE(answer_soon(
      503, fmt::format("the drive is back, but the library can't be opened: the library at {} "
                       "has another key than the one this desktop started with",
                       path_text(root))));

  fs::remove(identity::identity_key_path(served.library().layout()));
  glimmerbox_test::write_file(identity::identity_key_path(served.library().layout()), own_key);
  // A refusal leaves the state Away, so each run of the loop tries again, and restoring the key is
  // enough without a reconnect from the desktop.
  EXPECT_TRUE(answer_soon(200, ""));
  check->stop();
}

}  // namespace
}  // namespace glimmerbox_core::server
