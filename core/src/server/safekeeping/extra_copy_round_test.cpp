// Rounds of the extra copy on a real served library and a second folder shown as a drive of its
// own, with the round's time given.

#include "core/src/server/safekeeping/extra_copy_round.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "core/src/drives.h"
#include "core/src/hash.h"
#include "core/src/key_protection.h"
#include "core/src/layout.h"
#include "core/src/log.h"
#include "core/src/platform/files.h"
#include "core/src/server/safekeeping/extra_copy.h"
#include "core/src/sqlite.h"
#include "tests/support/env.h"
#include "tests/support/fake_mounts.h"
#include "tests/support/file_calls.h"
#include "tests/support/server/items_fixture.h"
#include "tests/support/server/server_fixture.h"
#include "tests/support/temp_dir.h"

namespace glimmerbox_core::server::safekeeping {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;

// The fixture passes this when it builds the served library, before any copy is started. The
// library and the drive are both temporary folders, so a copy on the library's own drive has to be
// allowed.
ServerConfig copy_allowed_anywhere() {
  ServerConfig config;
  config.allow_copy_on_library_drive = true;
  return config;
}

// A file that can't be read gives a marker text instead of an error, so a comparison with expected
// bytes fails at its own line and the rest of the test still runs.
std::string file_text(const fs::path& path) {
  auto text = platform::read_file(path, 1 << 30);
  return text.value_or("<unreadable>");
}

// Hashes whatever file_text() gives, so an unreadable file yields the hash of the marker text,
// which matches no hash recorded for a file.
std::string hash_of(const fs::path& path) {
  return hash::sha256_hex(file_text(path));
}

// The eject that the desktop makes while a file is being copied: set from the platform's read
// hook on the first read of that file, so after its first piece.
const ServerState* eject_state = nullptr;
// Both pointers stay null except during the eject test, and the hook ejects only when both are
// set. They point at objects of that test, so they must be cleared before it ends.
const fs::path* eject_source = nullptr;
// Matches on the exact path of the library's file, so reads of other files pass untouched. It
// ejects again on every later read of that file, and returns nullopt whether it matched or not.
std::optional<int> eject_on_read(platform::ReadCall call, const fs::path& path) {
  if (call == platform::ReadCall::Read && eject_source && path == *eject_source && eject_state) {
    eject_state->eject_extra_copy();
  }
  return std::nullopt;
}

// Runs rounds directly on the test's thread, with no worker beside it, against a library with its
// copy already started. The database rows, the progress cell and the folders are all looked at
// between rounds, so each test sees exactly what one round did.
class CopyRound : public ::testing::Test {
 protected:
  // The order matters: the library's folder needs a mount that passes the drive check, and the USB
  // folder must exist and be mounted before the copy is started on it.
  CopyRound() {
    // One set of fake mounts at a time: the library's folder as its own test library shows it.
    if (auto drive = drives::check_drive(served_.library().dir().path());
        !drive && drive.error().is<CoreError::Refused>()) {
      // Only a refusal leads to this mount. A library folder that already passes the check keeps
      // the mount it has.
      mounts_.mount(served_.library().dir().path(), "ext4", std::nullopt);
    }
    fs::create_directories(usb_);
    mounts_.mount(usb_, "ext4", "0a1b2c3d-usb0-4000-8000-000000000001");
    auto started = start_keeping_extra_copy(state(), usb_, now_);
    // EXPECT and not ASSERT, because a constructor can't use the early return that a fatal
    // assertion makes.
    EXPECT_TRUE(started) << started.error().message();
    // The start asks for a round at once: the thread isn't running here.
    state().extra_copy->copy_now = false;
  }
  // Runs after every test of the fixture, so rounds that were ejected, stopped by phones or failed
  // are held to this as well as complete ones. A folder that can't be listed counts as empty.
  void TearDown() override {
    // No way out of a round leaves its index snapshot behind.
    auto entries = platform::list_folder(layout::metadata_dir(library()) / "incoming");
    for (const auto& entry : entries.value_or(std::vector<platform::FolderEntry>{})) {
      EXPECT_FALSE(entry.name.starts_with(kSnapshotPrefix)) << entry.name;
    }
  }

  ServerState& state() { return served_.state(); }
  fs::path library() const { return served_.library().root(); }

  // A stored library file at `path` (library-relative) holding `content`; gives its hash.
  std::string add_file(const std::string& path, std::string_view content) {
    // The bytes on disk and the row agree when this returns. A test that wants a damaged library
    // file overwrites it afterwards and leaves the row alone.
    const fs::path file = library() / path;
    fs::create_directories(file.parent_path());
    glimmerbox_test::write_file(file, content);
    const std::string sha256 = hash::sha256_hex(content);
    // The path goes into the SQL text as it is, so it must hold no single quote.
    run_sql(state(), fmt::format("INSERT INTO blobs (sha256, size, state, path, verified_at, "
                                 "stored_at) VALUES ('{}', {}, 'stored', '{}', '{}', '{}')",
                                 sha256, content.size(), path, time(), time()));
    return sha256;
  }
  // A file the copy holds with its row, as an earlier round left it.
  void add_copy_file(const std::string& path, std::string_view content) {
    const fs::path file = copy_ / path;
    fs::create_directories(file.parent_path());
    glimmerbox_test::write_file(file, content);
    // No columns are named, so the seven values must follow the table's own order. The copy's id
    // comes from the one row that starting the copy made, so this can't be used once the copy is
    // stopped.
    run_sql(state(),
            fmt::format("INSERT INTO extra_copy_files VALUES ((SELECT id FROM extra_copies), '{}', "
                        "'{}', {}, '{}', '{}', NULL)",
                        path, hash::sha256_hex(content), content.size(), time(), time()));
  }

  // Gives the round now_ and not the clock, so every time it writes equals time() until a test
  // moves now_. The caller must not hold the store lock.
  RoundReport round(const RoundHooks& hooks = {}) {
    return extra_copy_round(state(), now_, stop_, hooks);
  }
  CopyProgressFields progress() { return state().extra_copy->snapshot(); }
  std::int64_t copy_rows() { return query_int(state(), "SELECT COUNT(*) FROM extra_copy_files"); }
  std::string time() const { return *format_rfc3339(now_); }
  // A failed read, no copy at all and a copy that was never complete all give nullopt. The guard
  // is let go on return, so a round can follow at once.
  std::optional<std::string> last_complete_at() {
    auto guard = lock_store(state());
    auto row = load_extra_copy(store_of(*guard).conn());
    return row && *row ? (*row)->last_complete_at : std::nullopt;
  }
  // Looks in the copy's own incoming folder, not the library's. A folder that isn't there counts
  // as holding no part files.
  bool part_files_left() {
    auto entries = platform::list_folder(layout::metadata_dir(copy_) / "incoming");
    return std::ranges::any_of(entries.value_or(std::vector<platform::FolderEntry>{}),
                               [](const auto& entry) { return entry.name.ends_with(".part"); });
  }

  // Members are built in this order and destroyed in reverse, so the library outlives the fake
  // mounts and the folders its copy lives in.
  ServedLibrary served_{copy_allowed_anywhere()};
  // After the library, whose own fake mounts it replaces.
  glimmerbox_test::FakeMounts mounts_;
  glimmerbox_test::TempDir folder_;
  // Built from folder_, as copy_ is built from usb_, so these three must stay in this order.
  fs::path usb_ = folder_ / "usb";
  // Has to be the folder that starting a copy on usb_ makes, because the tests look there for the
  // files and the marker.
  fs::path copy_ = usb_ / "Glimmerbox extra copy";
  // Cut to whole seconds and then held still, so a time that a round wrote can be compared with
  // time() as text.
  UtcTime now_ = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // Stays false in every test here: rounds end early through ejects, phones, failures or a missing
  // drive, not through this flag.
  std::atomic<bool> stop_{false};
};

TEST_F(CopyRound, WithoutACopyOrItsDriveNothingIsCopied) {
  add_file("2024/a.jpg", "a");
  // The drive unplugged, after an eject: the word says so, and plugging it in copies again.
  state().eject_extra_copy();
  // Unmounted only after the eject, so the round meets both conditions at once. The missing drive
  // wins: the word becomes kCopyAway and the eject flag is cleared.
  mounts_.unmount(usb_);
  EXPECT_EQ(round(), RoundReport{});
  EXPECT_EQ(progress().state, kCopyAway);
  EXPECT_EQ(progress().root, std::nullopt);
  EXPECT_FALSE(state().extra_copy->ejected);
  EXPECT_EQ(copy_rows(), 0);

  // No copy kept: the round returns at once and leaves the word as it is.
  ASSERT_TRUE(stop_keeping_extra_copy(state()));
  // Set by hand to a word that a round without its drive or with nothing left to do wouldn't
  // leave, so any write by the round would show.
  set_copy_state(*state().extra_copy, kCopyWaiting, std::nullopt);
  // With the drive back, the missing copy is the only reason left for the round to do nothing.
  mounts_.mount(usb_, "ext4", "0a1b2c3d-usb0-4000-8000-000000000001");
  EXPECT_EQ(round(), RoundReport{});
  EXPECT_EQ(progress().state, kCopyWaiting);
  EXPECT_FALSE(fs::exists(copy_ / "2024/a.jpg"));
}

TEST_F(CopyRound, AFullRoundPutsEveryFileOnTheCopyThumbnailsLast) {
  const auto phone = served_.paired_phone();
  const Uuid phone_id = *parse_uuid_strict(phone.device_id());
  const std::string key =
      stored_item(state(), phone_id, "IMG-1", "a photo", "2024-03-05T10:00:00Z");
  stored_item(state(), phone_id, "IMG-2", "another photo", "2024-03-06T10:00:00Z");
  // A stored file like the photos, although it lies under .glimmerbox: only the thumbs folder goes
  // last.
  add_file(".glimmerbox/sidecars/IMG-1.aae", "a sidecar");
  // These files are listed in the derived table and not in blobs, so the round has to gather its
  // work from both.
  for (const std::string_view kind : {"thumb", "preview"}) {
    const std::string path = fmt::format(".glimmerbox/thumbs/{}/{}.jpg", key.substr(0, 2), kind);
    const std::string bytes = fmt::format("a small {}", kind);
    fs::create_directories((library() / path).parent_path());
    glimmerbox_test::write_file(library() / path, bytes);
    run_sql(state(), fmt::format("INSERT INTO derived (asset_key, kind, source_sha256, sha256, "
                                 "size, width, height, path, updated_at) VALUES ('{}', '{}', "
                                 "'s', '{}', {}, 1, 1, '{}', '{}')",
                                 key, kind, hash::sha256_hex(bytes), bytes.size(), path, time()));
  }
  // The two key files the relay writes, through the key protection as the relay does.
  const std::vector<std::uint8_t> relay_secret(32, 0x5a), account_secret(48, 0xa7);
  // Written before the round, so that they are there when it copies the key files after the
  // library's files.
  for (const auto& [name, secret] :
       {std::pair{"relay.key", &relay_secret}, std::pair{"account.key", &account_secret}}) {
    auto blob = key_protection::protect(*secret);
    ASSERT_TRUE(blob);
    ASSERT_TRUE(platform::write_file_synced(layout::metadata_dir(library()) / name, *blob));
  }

  std::vector<std::string> order;
  const RoundReport report =
      round({.before_file = [&](std::size_t, const std::string& path) { order.push_back(path); }});
  std::size_t files = 0;
  {
    // The block ends the store lock, and the statement before it, ahead of last_complete_at(),
    // which takes the lock itself.
    auto guard = lock_store(state());
    auto listed = store_of(*guard).conn().prepare(
        "SELECT path, sha256 FROM blobs WHERE state = 'stored' UNION ALL "
        "SELECT path, sha256 FROM derived");
    ASSERT_TRUE(listed);
    while (*listed->step()) {
      const std::string path = *listed->column_text(0);
      EXPECT_EQ(hash_of(copy_ / path), *listed->column_text(1)) << path;
      ++files;
    }
  }
  // Two photos, one sidecar, one thumbnail and one preview.
  EXPECT_EQ(files, 5u);
  EXPECT_EQ(report.copied, 5u);
  EXPECT_TRUE(report.complete);
  EXPECT_EQ(copy_rows(), 5);
  EXPECT_EQ(progress().state, kCopyIdle);
  EXPECT_EQ(last_complete_at(), time());
  ASSERT_EQ(order.size(), 5u);
  const auto first_thumb = std::ranges::find_if(
      order, [](const std::string& path) { return path.starts_with(".glimmerbox/thumbs/"); });
  // Of five paths the first thumbnail path must be at index 3, leaving 5 - 3 = 2 to the end. As
  // there are just two such files, nothing else can come after them.
  EXPECT_EQ(order.end() - first_thumb, 2) << "thumbnails and previews come last";

  // The copy's index: a whole one with the library's items, without extra-copy records.
  {
    // Opened read-only so that looking can't change the copy. The library's own index holds five
    // extra_copy_files rows by now, so the zero below shows that the snapshot was cleared of them.
    auto index =
        sqlite::Connection::open(layout::metadata_dir(copy_) / "library.db", SQLITE_OPEN_READONLY);
    ASSERT_TRUE(index);
    EXPECT_EQ(*index->query_int64("SELECT COUNT(*) FROM assets"), 2);
    EXPECT_EQ(*index->query_int64("SELECT COUNT(*) FROM extra_copies"), 0);
    EXPECT_EQ(*index->query_int64("SELECT COUNT(*) FROM extra_copy_files"), 0);
  }
  EXPECT_EQ(file_text(layout::metadata_dir(copy_) / "library.json"),
            file_text(layout::metadata_dir(library()) / "library.json"));

  // The key files travel only in their protected form: a copy drive may leave the house.
  const auto identity_secret = state().identity->bytes();
  // The plain secrets to search for: the identity's from the running state, the other two as they
  // were before protection.
  const struct {
    std::string_view name;
    std::vector<std::uint8_t> secret;
  } keys[] = {
      {"identity.key", std::vector<std::uint8_t>(identity_secret.begin(), identity_secret.end())},
      {"relay.key", relay_secret},
      {"account.key", account_secret},
  };
  for (const auto& key_file : keys) {
    SCOPED_TRACE(key_file.name);
    const std::string copied = file_text(layout::metadata_dir(copy_) / key_file.name);
    // This also proves that the file could be read. Without it, two unreadable files would pass
    // the equality check on the next line.
    EXPECT_TRUE(copied.starts_with(key_protection::kBlobMagic));
    EXPECT_EQ(copied, file_text(layout::metadata_dir(library()) / key_file.name));
    const std::string raw(key_file.secret.begin(), key_file.secret.end());
    // The secret must be found neither as raw bytes nor, below, written out in hex.
    EXPECT_EQ(copied.find(raw), std::string::npos);
    EXPECT_EQ(copied.find(hash::to_hex(key_file.secret)), std::string::npos);
  }
}

TEST_F(CopyRound, AnEjectDuringALargeFileStopsItAndRecordsNothing) {
  // Large, so that the file is still being copied when the hook runs on its first read.
  add_file("videos/long.mov", content(64 * kMiB, 7));
  const fs::path source = library() / "videos/long.mov";
  eject_state = &state();
  eject_source = &source;
  // Set only after the file is written and both pointers are in place, and removed before the
  // pointers are cleared, so the hook acts during the round alone.
  platform::set_read_call_hook(eject_on_read);
  const RoundReport report = round();
  platform::set_read_call_hook(nullptr);
  eject_source = nullptr;
  eject_state = nullptr;
  EXPECT_EQ(report.copied, 0u);
  EXPECT_EQ(progress().state, kCopyEjected);
  // A file that was cut off leaves no row, no part file and nothing under its final name, so a
  // later round still sees it as lacking.
  EXPECT_EQ(copy_rows(), 0);
  EXPECT_FALSE(part_files_left());
  EXPECT_FALSE(fs::exists(copy_ / "videos/long.mov"));
}

TEST_F(CopyRound, APhoneThatStartsUploadingStopsTheCopyAtTheNextLook) {
  // The numbers are padded to three digits so that the order by path is the order by number, which
  // the check for 050.jpg below relies on.
  for (int i = 0; i < 120; ++i) {
    add_file(fmt::format("2024/{:03}.jpg", i), fmt::format("photo {}", i));
  }
  // Starts the upload just before file 30, away from any look at the phones. Its time is the real
  // clock's, which lies well within kPhonesQuiet of now_.
  const auto upload_starts = [&](std::size_t n, const std::string&) {
    if (n == 30) {
      run_sql(state(), fmt::format("INSERT INTO uploads (upload_id, device_id, chunk_size, state, "
                                   "created_at, updated_at) VALUES ('u', 'd', 1, 'receiving', "
                                   "'{0}', '{0}')",
                                   now_rfc3339()));
    }
  };
  // Busy at the round's start, by an upload or by other file work: nothing is copied.
  for (const bool by_upload : {true, false}) {
    if (by_upload) {
      // Called directly with 30, the one number for which it inserts the row.
      upload_starts(30, "");
    } else {
      ++state().upload_checks->in_flight;
    }
    EXPECT_EQ(round().copied, 0u);
    EXPECT_EQ(progress().state, kCopyWaiting);
    // Both signs are cleared after each pass, so the second pass is busy through in_flight alone
    // and the round after the loop starts with quiet phones.
    run_sql(state(), "DELETE FROM uploads");
    state().upload_checks->in_flight = 0;
  }
  EXPECT_EQ(copy_rows(), 0);

  // Phones are looked at before files 0, 50 and 100. The upload that starts at file 30 is noticed
  // before file 50, so files 30 to 49 are still copied: 50 done and 120 - 50 = 70 left.
  EXPECT_EQ(round({.before_file = upload_starts}).copied, 50u);
  EXPECT_EQ(progress().state, kCopyWaiting);
  EXPECT_EQ(progress().files_left, 70u);
  EXPECT_EQ(copy_rows(), 50);
  EXPECT_FALSE(last_complete_at());

  run_sql(state(), "DELETE FROM uploads");
  std::vector<std::string> copied;
  const RoundReport next =
      round({.before_file = [&](std::size_t, const std::string& path) { copied.push_back(path); }});
  EXPECT_EQ(next.copied, 70u);
  // The rows of the first 50 files make this round begin at number 50 instead of copying them
  // again.
  EXPECT_EQ(copied.front(), "2024/050.jpg");
  EXPECT_TRUE(next.complete);
  EXPECT_EQ(copy_rows(), 120);
}

TEST_F(CopyRound, AFileAlreadyOnTheCopyIsRecordedAndAFileInTheWayIsSetAside) {
  const std::string sha256 = add_file("2024/present.jpg", "right bytes");
  add_file("2024/in-the-way.jpg", "library bytes");
  fs::create_directories(copy_ / "2024");
  glimmerbox_test::write_file(copy_ / "2024/present.jpg", "right bytes");
  glimmerbox_test::write_file(copy_ / "2024/in-the-way.jpg", "other bytes");
  // The inode tells a file left alone from one replaced by a new file with the same bytes, which
  // the hash can't.
  struct stat before {};
  ASSERT_EQ(::stat((copy_ / "2024/present.jpg").c_str(), &before), 0);

  const RoundReport report = round();
  // The file that was only recorded counts as copied too, so the count matches the new rows.
  EXPECT_EQ(report.copied, 2u);
  EXPECT_EQ(copy_rows(), 2);
  struct stat after {};
  ASSERT_EQ(::stat((copy_ / "2024/present.jpg").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "recorded without copying";
  EXPECT_EQ(query_int(state(), fmt::format("SELECT COUNT(*) FROM extra_copy_files WHERE path = "
                                           "'2024/present.jpg' AND sha256 = '{}'",
                                           sha256)),
            1);
  EXPECT_EQ(file_text(copy_ / "2024/in-the-way.jpg"), "library bytes");
  std::vector<std::string> damaged;
  for (const auto& entry : fs::directory_iterator(layout::metadata_dir(copy_) / "damaged")) {
    damaged.push_back(file_text(entry.path()));
    // Only the end of the name is compared, since the part before it isn't fixed.
    EXPECT_TRUE(entry.path().filename().string().ends_with("-0-in-the-way.jpg"));
  }
  // Comparing the whole list also shows that nothing else was set aside, such as the file that
  // already had the right bytes.
  EXPECT_EQ(damaged, std::vector<std::string>{"other bytes"});
}

TEST_F(CopyRound, ALibraryFileThatChangedIsNotCopiedAndTheCopyIsNotComplete) {
  add_file("2024/changed.jpg", "as stored");
  add_file("2024/fine.jpg", "fine");
  // Changes the bytes but not the row, so the hash recorded by add_file() no longer fits.
  glimmerbox_test::write_file(library() / "2024/changed.jpg", "edited since");
  log::Capture log;
  const RoundReport report = round();
  // One bad file doesn't end the round: the other file is still copied.
  EXPECT_EQ(report.copied, 1u);
  EXPECT_FALSE(report.complete);
  EXPECT_TRUE(log.contains(
      fmt::format("extra copy: a library file isn't as stored; not copied path=2024/changed.jpg "
                  "why=\"its bytes no longer match its hash ({})\"",
                  hash::sha256_hex("edited since"))));
  EXPECT_EQ(progress().state, kCopyProblem);
  EXPECT_EQ(progress().problem,
            "1 library file(s) aren't as they were stored, so they weren't copied. The Health "
            "card has more.");
  EXPECT_TRUE(fs::exists(layout::metadata_dir(copy_) / "identity.key"));
  // The key files reach the copy even in an incomplete round, but the index doesn't, and no
  // completion time is recorded.
  EXPECT_FALSE(fs::exists(layout::metadata_dir(copy_) / "library.db"));
  EXPECT_FALSE(fs::exists(copy_ / "2024/changed.jpg"));
  EXPECT_FALSE(last_complete_at());
}

TEST_F(CopyRound, ARoundWithNothingToCopyStillKeepsTheCopyCurrent) {
  add_file("2024/kept.jpg", "kept");
  const std::string gone = add_file("2024/gone.jpg", "gone for good");
  ASSERT_TRUE(round().complete);

  // The library deletes one file for good and rewrites a list beside its index.
  run_sql(state(), "DELETE FROM blobs WHERE path = '2024/gone.jpg'");
  // A deletion for good is both steps together: the blobs row goes, and a purged_files row with
  // the path and hash takes its place.
  run_sql(state(), fmt::format("INSERT INTO purged_files VALUES ('2024/gone.jpg', '{}', '{}')",
                               gone, time()));
  fs::remove(library() / "2024/gone.jpg");
  glimmerbox_test::write_file(layout::metadata_dir(library()) / "removed-items.json", "[1]");
  // Moves the round's time 31 days on, so the kept file, last proven at the earlier time, is old
  // enough to be re-checked. That is the checked = 1 below.
  now_ += 31 * 24h;
  const RoundReport report = round();
  EXPECT_EQ(report,
            (RoundReport{.copied = 0, .deleted = 1, .checked = 1, .changed = 0, .complete = true}));
  EXPECT_FALSE(fs::exists(copy_ / "2024/gone.jpg"));
  EXPECT_EQ(copy_rows(), 1);
  EXPECT_EQ(file_text(layout::metadata_dir(copy_) / "removed-items.json"), "[1]");
  EXPECT_EQ(last_complete_at(), time());
  EXPECT_EQ(progress().state, kCopyIdle);
  {
    auto index =
        sqlite::Connection::open(layout::metadata_dir(copy_) / "library.db", SQLITE_OPEN_READONLY);
    ASSERT_TRUE(index);
    // This row was added after the first round, so finding it shows that the index was copied anew
    // although no library file was.
    EXPECT_EQ(*index->query_int64("SELECT COUNT(*) FROM purged_files"), 1);
  }

  // The thread writes its line only for a round that copied, deleted or found something.
  const struct {
    // The first case has only a deletion to show, since copied is 0. The second shows that
    // re-checks and completeness alone aren't worth a line.
    RoundReport report;
    bool logged;
  } lines[] = {
      {report, true},
      {RoundReport{.checked = 4, .complete = true}, false},
      {RoundReport{.checked = 4, .changed = 1}, true},
      {RoundReport{.copied = 1}, true},
  };
  for (const auto& c : lines) {
    // A fresh capture for each case, so a line logged by an earlier one can't count.
    log::Capture log;
    report_round(c.report);
    EXPECT_EQ(log.contains("extra copy brought up to date"), c.logged);
  }
}

TEST_F(CopyRound, OnlyWhatTheLibraryDeletedForGoodLeavesTheCopy) {
  add_file("2024/kept.jpg", "kept");
  // Two files purged in turn at one path: the row read last decides.
  const std::string first = hash::sha256_hex("first"), second = hash::sha256_hex("second");
  // The test goes by the order of the hashes, not of the inserts: the row with the greater hash is
  // taken to be the one read last.
  const std::string& later = std::max(first, second);
  const std::string& earlier = std::min(first, second);
  // Holds the bytes of the greater hash, so the deciding row names exactly this file and it goes.
  // The file below holds the bytes of the smaller hash, no longer matches the deciding row, and
  // stays.
  add_copy_file("2024/twice.jpg", later == first ? "first" : "second");
  add_copy_file("2024/twice-other.jpg", earlier == first ? "first" : "second");
  for (const std::string_view path : {"2024/twice.jpg", "2024/twice-other.jpg"}) {
    run_sql(state(), fmt::format("INSERT INTO purged_files VALUES ('{0}', '{1}', '{3}'), "
                                 "('{0}', '{2}', '{3}')",
                                 path, first, second, time()));
  }
  // Missing from the library's list, as after an older index was put back: kept.
  add_copy_file("2024/older-index.jpg", "still wanted");
  // A thumbnail the library no longer has: deleted.
  add_copy_file(".glimmerbox/thumbs/ab/thumb.jpg", "old thumb");

  // twice.jpg and the thumbnail. The thumbnail needs no purged_files row: having no derived row is
  // enough.
  EXPECT_EQ(round().deleted, 2u);
  EXPECT_FALSE(fs::exists(copy_ / "2024/twice.jpg"));
  EXPECT_TRUE(fs::exists(copy_ / "2024/twice-other.jpg"));
  EXPECT_TRUE(fs::exists(copy_ / "2024/older-index.jpg"));
  EXPECT_FALSE(fs::exists(copy_ / ".glimmerbox/thumbs/ab/thumb.jpg"));
  // kept.jpg, copied by this same round, with twice-other.jpg and older-index.jpg.
  EXPECT_EQ(copy_rows(), 3);
}

TEST_F(CopyRound, AWriteFailureOrAMarkerGoneMidRoundEndsIt) {
  add_file("2024/a.jpg", "a");
  add_file("2024/b.jpg", "b");
  {
    glimmerbox_test::FileCalls calls;
    // Fails the step that gives a.jpg its final name. The block ends the failure before the second
    // round, which can then copy a.jpg.
    calls.fail(platform::FileCall::Rename, copy_ / "2024/a.jpg", EIO);
    log::Capture log;
    // The failure ends the whole round: b.jpg could have been written but isn't tried.
    EXPECT_EQ(round().copied, 0u);
    EXPECT_EQ(progress().state, kCopyProblem);
    EXPECT_EQ(progress().problem, "Couldn't write to the extra copy's drive: Input/output error");
    EXPECT_TRUE(log.contains("extra copy: couldn't copy a file path=2024/a.jpg"));
    EXPECT_FALSE(part_files_left());
  }
  // Takes the marker away before file 1, which is b.jpg, when a.jpg has already been copied as
  // file 0.
  const auto marker_goes = [&](std::size_t n, const std::string&) {
    if (n == 1) {
      fs::remove(copy_marker_path(copy_));
    }
  };
  EXPECT_EQ(round({.before_file = marker_goes}).copied, 1u);
  // A missing marker is treated like an unplugged drive, not as a problem, although the folder is
  // still mounted and writable.
  EXPECT_EQ(progress().state, kCopyAway);
  EXPECT_EQ(progress().root, std::nullopt);
  EXPECT_FALSE(fs::exists(copy_ / "2024/b.jpg"));
}

TEST_F(CopyRound, SnapshotsLeftByKilledRoundsAreDeletedByTheNextRound) {
  add_file("2024/a.jpg", "a photo");
  // What two rounds killed after their snapshot left: each a whole copy of the index.
  const fs::path incoming = layout::metadata_dir(library()) / "incoming";
  fs::create_directories(incoming);
  const std::vector<fs::path> left{
      incoming / fmt::format("{}00000000-0000-4000-8000-000000000001.tmp", kSnapshotPrefix),
      incoming / fmt::format("{}00000000-0000-4000-8000-000000000002.tmp", kSnapshotPrefix)};
  for (const fs::path& path : left) {
    fs::copy_file(layout::metadata_dir(library()) / "library.db", path);
  }
  // Something else waiting there is not the round's to delete.
  glimmerbox_test::write_file(incoming / "other.tmp", "not a snapshot");

  ASSERT_TRUE(round().complete);
  for (const fs::path& path : left) {
    EXPECT_FALSE(fs::exists(path)) << path;
  }
  EXPECT_TRUE(fs::exists(incoming / "other.tmp"));
}

// The umask of a household PC may give everyone the right to read new files; it is set before the
// library and the copy are made.
struct OpenUmask {
  // With a umask of 0 no permission bit is taken away, so a file or folder made without a narrow
  // mode of its own shows up as open to everyone.
  glimmerbox_test::ScopedUmask umask{0};
};
// Bases are built in the order listed, so the umask is in force before CopyRound makes the library
// and starts the copy. Swapping them would make those folders under the old umask.
class PrivateCopyRound : public OpenUmask, public CopyRound {};

// The mode of each index snapshot as the round first reads it.
std::vector<unsigned> g_snapshot_modes;
// Looks at the moment the snapshot is opened for reading, because the round deletes it before it
// returns.
std::optional<int> note_snapshot_mode(platform::ReadCall call, const fs::path& path) {
  struct stat info {};
  if (call == platform::ReadCall::OpenFile &&
      path.filename().string().starts_with(kSnapshotPrefix) && ::stat(path.c_str(), &info) == 0) {
    g_snapshot_modes.push_back(info.st_mode & 07777);
  }
  return std::nullopt;
}

TEST_F(PrivateCopyRound, TheCopysMetadataAndTheSnapshotAreThisUsersAlone) {
  add_file("2024/a.jpg", "a photo");
  add_file(".glimmerbox/thumbs/ab/thumb.jpg", "a thumbnail");
  // The list is global and would otherwise keep modes noted by an earlier run in the same process.
  g_snapshot_modes.clear();
  platform::set_read_call_hook(note_snapshot_mode);
  const RoundReport report = round();
  platform::set_read_call_hook(nullptr);
  ASSERT_TRUE(report.complete);
  // Without this the loop below would pass when the hook had seen no snapshot at all.
  ASSERT_FALSE(g_snapshot_modes.empty());
  for (const unsigned mode : g_snapshot_modes) {
    EXPECT_EQ(mode, 0600u);
  }

  const auto mode = [](const fs::path& path) {
    struct stat info {};
    // The value for a failed stat lies outside the 07777 mask, so a missing file can't equal any
    // expected mode.
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 01000000u;
  };
  const fs::path metadata = layout::metadata_dir(copy_);
  for (const fs::path& folder :
       {metadata, metadata / "incoming", metadata / "thumbs", metadata / "thumbs/ab"}) {
    EXPECT_EQ(mode(folder), 0700u) << folder;
  }
  for (const fs::path& file : {metadata / "library.db", metadata / "library.json",
                               metadata / "extra-copy.json", metadata / "thumbs/ab/thumb.jpg"}) {
    EXPECT_EQ(mode(file), 0600u) << file;
  }
  // The photos follow the umask, as the library's own do.
  EXPECT_EQ(mode(copy_ / "2024/a.jpg"), mode(library() / "2024/a.jpg"));
}

}  // namespace
}  // namespace glimmerbox_core::server::safekeeping
