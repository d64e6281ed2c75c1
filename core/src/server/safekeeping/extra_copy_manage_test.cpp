// Choosing, stopping, viewing and putting files back from the extra copy, on a real served library
// and folders shown as drives of their own.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "core/src/drives.h"
#include "core/src/hash.h"
#include "core/src/layout.h"
#include "core/src/linux_texts.h"
#include "core/src/platform/files.h"
#include "core/src/server/safekeeping/extra_copy.h"
#include "core/src/server/safekeeping/extra_copy_round.h"
#include "core/src/server/safekeeping/recheck.h"
#include "tests/support/fake_mounts.h"
#include "tests/support/file_calls.h"
#include "tests/support/server/items_fixture.h"
#include "tests/support/server/server_fixture.h"
#include "tests/support/temp_dir.h"

namespace glimmerbox_core::server::safekeeping {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The bare id given to the fake mount. The copy's row stores it with "uuid:" in front.
constexpr std::string_view kUsbUuid = "0a1b2c3d-usb0-4000-8000-000000000002";

// Serves a real library and shows a temporary folder as a USB drive. The tests call the management
// functions directly and run rounds on their own thread, so they don't wait for a worker.
class ExtraCopyManagement : public ::testing::Test {
 protected:
  ExtraCopyManagement() {
    // One set of fake mounts at a time: the library's folder as its own test library shows it.
    if (auto drive = drives::check_drive(served_.library().dir().path());
        !drive && drive.error().is<CoreError::Refused>()) {
      mounts_.mount(served_.library().dir().path(), "ext4", std::nullopt);
    }
    // The folder is made before it is shown as a drive, so that starting a copy there finds a real
    // folder to write to.
    fs::create_directories(usb_);
    mounts_.mount(usb_, "ext4", std::string(kUsbUuid));
  }

  ServerState& state() { return served_.state(); }
  fs::path library() const { return served_.library().root(); }
  // Reads the row through the same loader the server uses. A failed load fails the test and gives
  // none.
  std::optional<ExtraCopyRow> row() {
    auto guard = lock_store(state());
    auto loaded = load_extra_copy(store_of(*guard).conn());
    EXPECT_TRUE(loaded);
    return loaded.value_or(std::nullopt);
  }
  // Gives one text for both outcomes, so a test can compare it with "started" or with the exact
  // refusal.
  std::string start_error(const fs::path& folder) {
    auto started = start_keeping_extra_copy(state(), folder, now_);
    return started ? std::string("started") : started.error().message();
  }
  // The config is shared and constant, so a changed copy takes its place instead of being edited.
  void allow_on_library_drive() {
    ServerConfig config = *state().config;
    config.allow_copy_on_library_drive = true;
    state().config = std::make_shared<const ServerConfig>(config);
  }
  // Runs one round to its end on the calling thread. The stop flag stays false, so nothing cuts it
  // short.
  RoundReport round() {
    const std::atomic<bool> stop{false};
    return extra_copy_round(state(), now_, stop);
  }

  ServedLibrary served_;
  // After the library, whose own fake mounts it replaces.
  glimmerbox_test::FakeMounts mounts_;
  // Declared before usb_ and copy_, whose values are built from it in that order.
  glimmerbox_test::TempDir folder_;
  fs::path usb_ = folder_ / "usb";
  fs::path copy_ = usb_ / "Glimmerbox extra copy";
  // Whole seconds, so a time written to the index compares equal to the same time formatted in a
  // test.
  UtcTime now_ = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
};

// Covers a copy's first start, its stop and its second start. The copy id on the drive's marker
// ties them together.
TEST_F(ExtraCopyManagement, ChoosingADrivesRootAndChoosingTheCopyAgain) {
  ASSERT_EQ(start_error(usb_), "started");
  EXPECT_TRUE(state().extra_copy->copy_now);
  const auto first = row();
  ASSERT_TRUE(first);
  // The drive's root was chosen, and the copy goes into the named folder below it.
  EXPECT_EQ(first->root, copy_);
  // Stored relative to the mount point, without the path the drive is mounted at.
  EXPECT_EQ(first->folder, "Glimmerbox extra copy");
  EXPECT_EQ(first->volume_id, fmt::format("uuid:{}", kUsbUuid));
  EXPECT_EQ(first->last_seen_at, first->created_at);
  const auto marker = read_copy_marker(copy_);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->copy_id, first->copy_id);
  EXPECT_EQ(marker->library_id, state().library_id);
  // Refused although it is the same drive: a kept copy has to be stopped before a folder can be
  // chosen again.
  EXPECT_EQ(start_error(usb_),
            "There's already an extra copy. Stop keeping it first to choose another drive.");

  // Stopping forgets the copy and leaves its files; the same folder keeps its copy id.
  glimmerbox_test::write_file(copy_ / "kept.jpg", "kept");
  // Added by hand, as no round has run. Without a row here, the count of 0 after stopping would
  // prove nothing.
  run_sql(state(), fmt::format("INSERT INTO extra_copy_files VALUES ({}, 'kept.jpg', 'aa', 4, "
                               "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', NULL)",
                               first->id));
  // Makes the progress differ from its default, so the comparison below shows that stopping resets
  // it.
  set_copy_state(*state().extra_copy, kCopyIdle, std::nullopt);
  ASSERT_TRUE(stop_keeping_extra_copy(state()));
  EXPECT_EQ(row(), std::nullopt);
  EXPECT_EQ(query_int(state(), "SELECT COUNT(*) FROM extra_copy_files"), 0);
  EXPECT_EQ(state().extra_copy->snapshot(), CopyProgressFields{});
  EXPECT_TRUE(fs::exists(copy_ / "kept.jpg"));
  EXPECT_TRUE(stop_keeping_extra_copy(state())) << "stopping without a copy succeeds";
  // The copy's own folder is recognised by its marker, and the drive's root leads to the folder
  // inside it. Both must end at the same root with the same copy id.
  for (const fs::path& chosen : {copy_, usb_}) {
    ASSERT_EQ(start_error(chosen), "started");
    EXPECT_EQ(row()->copy_id, first->copy_id);
    EXPECT_EQ(row()->root, copy_);
    ASSERT_TRUE(stop_keeping_extra_copy(state()));
  }
}

TEST_F(ExtraCopyManagement, FoldersThatCantHoldTheCopyAreRefused) {
  // Another library's copy, a library, and a drive no library may use.
  const fs::path other = folder_ / "other", library_there = folder_ / "library-there",
                 fat = folder_ / "fat";
  // Each place gets the metadata folder inside the default copy folder, since that is where a
  // start looks when the drive's root is chosen.
  for (const fs::path& place : {other, library_there, fat}) {
    fs::create_directories(layout::metadata_dir(place / "Glimmerbox extra copy"));
  }
  mounts_.mount(other, "ext4", "0a1b2c3d-0000-4000-8000-000000000003");
  mounts_.mount(library_there, "ext4", "0a1b2c3d-0000-4000-8000-000000000004");
  // Nothing else is wrong with this folder, so its refusal comes from the drive check on the file
  // system.
  mounts_.mount(fat, "vfat", "0A1B-2C3D");
  // Fresh random ids, so the marker's library id can't be this library's.
  ASSERT_TRUE(
      write_copy_marker(other / "Glimmerbox extra copy",
                        CopyMarker{1, *new_uuid(), *new_uuid(), "", "2026-01-01T00:00:00Z"}));
  // A library.json with no marker beside it, from an unrelated id, is what makes the folder count
  // as a library.
  glimmerbox_test::write_file(
      layout::metadata_dir(library_there / "Glimmerbox extra copy") / "library.json", "{}");

  const struct {
    fs::path folder;
    std::string error;
  } cases[] = {
      {other, "That folder is an extra copy of another library. Choose another drive or folder."},
      {library_there,
       "That folder is a library. Choose another drive or folder for the extra copy."},
      {fat, std::string(linux_texts::kFat)},
      {"", ": the path is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.string());
    const auto started = start_keeping_extra_copy(state(), c.folder, now_);
    ASSERT_FALSE(started);
    if (c.folder.empty()) {
      EXPECT_EQ(started.error().status(), 400);
      EXPECT_TRUE(started.error().message().starts_with(": ")) << started.error().message();
    } else {
      EXPECT_EQ(started.error().message(), c.error);
    }
    // However far the checks got, a refusal leaves no row behind, so the next case starts without
    // a copy.
    EXPECT_EQ(row(), std::nullopt);
  }
}

// Covers the case where both drives have a volume id and the two ids are compared.
TEST_F(ExtraCopyManagement, TheLibrarysOwnDriveIsRefusedUnlessAllowed) {
  // The library's drive given a volume id of its own, as it is opened again.
  constexpr std::string_view kOwn = "0a1b2c3d-0000-4000-8000-00000000000a";
  mounts_.mount(served_.library().dir().path(), "ext4", std::string(kOwn));
  // The library's volume id is kept in its layout from when it was opened, so it must be closed
  // and opened again to pick up the new mount. The assertion on opened_library below confirms that
  // it did.
  served_.close_library({LibraryAvailability::Away{now_rfc3339(), "test"}});
  ASSERT_TRUE(state().reconnect_library());
  ASSERT_EQ(opened_library(state()).drive.volume_id, fmt::format("uuid:{}", kOwn));
  const fs::path beside = folder_ / "beside";
  fs::create_directories(beside);
  // A second mount with the library's id, which must count as the same drive even though the
  // folder lies elsewhere.
  mounts_.mount(beside, "ext4", std::string(kOwn));
  EXPECT_EQ(start_error(beside),
            "That's the library's own drive, so the copy wouldn't survive that drive failing. "
            "Choose another drive, such as a USB drive.");
  // The refusal comes before the marker is made, so the drive is left without a new folder.
  EXPECT_FALSE(fs::exists(beside / "Glimmerbox extra copy"));
  allow_on_library_drive();
  // The same folder passes once the setting allows it, so the drive rule alone was in the way.
  EXPECT_EQ(start_error(beside), "started");
}

// Covers the fallback to device numbers, used when a volume id is missing.
TEST_F(ExtraCopyManagement, TheLibrarysOwnFileSystemWithoutAUuidIsRefusedUnlessAllowed) {
  // The library's file system has no UUID here, as many a PC's system disk has none.
  mounts_.mount(served_.library().dir().path(), "ext4", std::nullopt);
  served_.close_library({LibraryAvailability::Away{now_rfc3339(), "test"}});
  ASSERT_TRUE(state().reconnect_library());
  ASSERT_EQ(opened_library(state()).drive.volume_id, std::nullopt);
  // A folder inside the library has no mount of its own, so it shares the library's device number.
  const fs::path inside = library() / "copy";
  fs::create_directories(inside);
  EXPECT_EQ(start_error(inside),
            "That's the library's own drive, so the copy wouldn't survive that drive failing. "
            "Choose another drive, such as a USB drive.");
  EXPECT_FALSE(fs::exists(inside / "Glimmerbox extra copy"));
  // Another file system is another drive, with a UUID or without.
  const fs::path other = folder_ / "other";
  fs::create_directories(other);
  // Also without an id, but a mount of its own, so its device number differs and the start is
  // accepted.
  mounts_.mount(other, "ext4", std::nullopt);
  EXPECT_EQ(start_error(other), "started");
  // Needed before the next start, which would otherwise be refused because a copy is already kept.
  ASSERT_TRUE(stop_keeping_extra_copy(state()));
  allow_on_library_drive();
  EXPECT_EQ(start_error(inside), "started");
}

// Proves by inode numbers that files already on the copy are recorded where they lie and not
// written again.
TEST_F(ExtraCopyManagement, ACopyThatLostItsMarkerIsTakenBackWithoutCopyingAgain) {
  ASSERT_EQ(start_error(usb_), "started");
  const auto phone = served_.paired_phone();
  const std::string key =
      stored_item(state(), *parse_uuid_strict(phone.device_id()), "IMG-1", "a photo", std::nullopt);
  // Puts the photo and the library's metadata on the copy, which is what later lets the folder be
  // recognised without its marker.
  ASSERT_TRUE(round().complete);
  std::string photo;
  {
    auto guard = lock_store(state());
    photo = *store_of(*guard).conn().query_text(
        fmt::format("SELECT path FROM blobs b JOIN resources r ON r.sha256 = b.sha256 WHERE "
                    "r.asset_key = '{}'",
                    key));
  }
  // Gives 0 for a missing file, which is why the number is first checked not to be 0. A file
  // replaced by a new one would show another number.
  const auto inode = [](const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
  };
  const ino_t copied = inode(copy_ / photo);
  ASSERT_NE(copied, 0u);

  // The marker is deleted on the copy's drive, which stays plugged in.
  fs::remove(copy_marker_path(copy_));
  // The copy still looks like a library, so a start that tested this file before the lost marker
  // would refuse it.
  ASSERT_TRUE(fs::exists(layout::metadata_dir(copy_) / "library.json"));
  (void)round();
  // Fixed figures in place of the real disk's, so the health rows don't depend on the machine
  // running the test.
  const CopySpace space{[](const fs::path&) { return std::optional<std::uint64_t>(5000); },
                        [](const fs::path&) { return std::optional<std::uint64_t>(9000); }};
  const std::vector<HealthCheck> health = extra_copy_health(state(), now_, space);
  ASSERT_FALSE(health.empty());
  EXPECT_EQ(health[0].check, "extra_copy");
  EXPECT_EQ(health[0].detail, "marker_lost");
  // The copy completed a round at now_, so its age is 0 and its level would be good. The lost
  // marker alone raises it to note.
  EXPECT_EQ(health[0].level, HealthLevel::note);

  // Chosen again, by its drive or by its own folder, the copy is taken back in place: its marker
  // is written again, no copy is made inside it, and its files are recorded where they lie.
  for (const fs::path& chosen : {usb_, copy_}) {
    SCOPED_TRACE(chosen.string());
    ASSERT_TRUE(stop_keeping_extra_copy(state()));
    // The start in the turn before wrote a new marker, so it is removed again for the second way
    // of choosing.
    fs::remove(copy_marker_path(copy_));
    EXPECT_EQ(start_error(chosen), "started");
    EXPECT_EQ(row()->root, copy_);
    const auto marker = read_copy_marker(copy_);
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->library_id, state().library_id);
    // The id written to the drive and the one in the index come from the same start and must
    // agree.
    EXPECT_EQ(marker->copy_id, row()->copy_id);
    EXPECT_FALSE(fs::exists(copy_ / "Glimmerbox extra copy"));
    const RoundReport report = round();
    EXPECT_TRUE(report.complete);
    // The photo counts as copied because stopping had cleared the file rows. The inode check that
    // follows shows that its content wasn't written again.
    EXPECT_GE(report.copied, 1u);
    EXPECT_EQ(inode(copy_ / photo), copied) << "copied again";
    const auto again = extra_copy_health(state(), now_, space);
    ASSERT_FALSE(again.empty());
    EXPECT_NE(again[0].detail, "marker_lost");
  }
}

// Follows one copy from none, through idle and up to date, to an unplugged drive.
TEST_F(ExtraCopyManagement, TheViewShowsWhatTheCopyHoldsAndHowItIsDoing) {
  const auto no_copy = copy_view(state());
  // No copy is a successful answer with nothing in it, not an error.
  ASSERT_TRUE(no_copy);
  EXPECT_EQ(*no_copy, std::nullopt);
  ASSERT_EQ(start_error(usb_), "started");
  const auto phone = served_.paired_phone();
  stored_item(state(), *parse_uuid_strict(phone.device_id()), "IMG-1", "a photo", std::nullopt);
  const CopySpace space{[](const fs::path&) { return std::optional<std::uint64_t>(5000); },
                        [](const fs::path&) { return std::optional<std::uint64_t>(9000); }};
  // Falls back to an empty view after a failure, so the later comparisons fail plainly instead of
  // reading a missing value.
  const auto view_now = [&] {
    auto view = copy_view(state(), space);
    EXPECT_TRUE(view && *view);
    return view && *view ? **view : CopyView{};
  };
  CopyView view = view_now();
  EXPECT_EQ(view.root, path_text(copy_));
  EXPECT_TRUE(view.connected);
  // Nothing is recorded as complete yet, so the view shows idle and not up to date.
  EXPECT_EQ(view.state, kCopyIdle);
  EXPECT_EQ(view.files_in_library, 1u);
  EXPECT_EQ(view.files_on_copy, 0u);
  EXPECT_EQ(view.filesystem, "ext4");
  EXPECT_EQ(view.free_bytes, 5000u);
  EXPECT_EQ(view.total_bytes, 9000u);
  EXPECT_EQ(view.last_complete_at, std::nullopt);

  ASSERT_TRUE(round().complete);
  view = view_now();
  EXPECT_EQ(view.state, "up_to_date");
  EXPECT_EQ(view.files_on_copy, 1u);
  EXPECT_EQ(view.last_complete_at, *format_rfc3339(now_));
  // The worker's word, its files left, and what the window shows. The copy has finished a round by
  // now, so idle, empty and away with 0 left all turn into up to date, while 5 files left keeps
  // idle.
  const struct {
    std::string_view word;
    std::uint64_t files_left;
    std::string_view shown;
  } words[] = {
      {kCopyIdle, 0, "up_to_date"},    {kCopyIdle, 5, kCopyIdle},
      {"", 0, "up_to_date"},           {kCopyAway, 0, "up_to_date"},
      {kCopyCopying, 5, kCopyCopying}, {kCopyEjected, 0, kCopyEjected},
  };
  for (const auto& c : words) {
    // Written straight into the shared progress, so no round has to be brought into each state.
    state().extra_copy->update([&](CopyProgressFields& fields) {
      fields.state = std::string(c.word);
      fields.files_left = c.files_left;
    });
    EXPECT_EQ(view_now().state, c.shown) << c.word << " " << c.files_left;
  }

  // The drive unplugged: away, at the folder it was last found at, with nothing of the drive.
  mounts_.unmount(usb_);
  // The last row of the table left the worker's word at ejected, so "away" here shows that a
  // missing drive overrides it.
  view = view_now();
  EXPECT_EQ(view.state, kCopyAway);
  EXPECT_FALSE(view.connected);
  EXPECT_EQ(view.root, path_text(copy_));
  EXPECT_EQ(view.filesystem, std::nullopt);
  EXPECT_EQ(view.free_bytes, std::nullopt);
  // Just the first 60 characters are compared on both sides, enough to show that root is written
  // first. The doubled braces are fmt's way of writing one brace.
  EXPECT_EQ(json::dump_compact(to_json(view)).substr(0, 60),
            fmt::format(R"({{"root":"{}","connected":false,"state":"away")", path_text(copy_))
                .substr(0, 60));
}

// Damages two library files and leaves just one of them intact on the copy, so a single call meets
// both outcomes.
TEST_F(ExtraCopyManagement, DamagedLibraryFilesArePutBackFromTheCopy) {
  ASSERT_EQ(start_error(usb_), "started");
  const auto phone = served_.paired_phone();
  const Uuid phone_id = *parse_uuid_strict(phone.device_id());
  stored_item(state(), phone_id, "IMG-1", "the edited photo", std::nullopt);
  stored_item(state(), phone_id, "IMG-2", "the photo lost twice", std::nullopt);
  // Finds a file's place by the hash of its content, since the tests don't choose the path. Gives
  // an empty text when no blob has that hash.
  const auto path_of = [&](std::string_view content) {
    auto guard = lock_store(state());
    auto path = store::sql::query_optional_text(store_of(*guard).conn(),
                                                "SELECT path FROM blobs WHERE sha256 = ?1",
                                                {hash::sha256_hex(content)});
    return path.value_or(std::nullopt).value_or("");
  };
  const std::string edited = path_of("the edited photo"), lost = path_of("the photo lost twice");
  ASSERT_TRUE(round().complete);

  // Nothing damaged: nothing to do, and neither drive is written.
  {
    // Records file calls while it lives. With no files in the plan the loop never runs, so not
    // even the putting-back folder is made.
    glimmerbox_test::FileCalls calls;
    EXPECT_EQ(put_back_files(state(), now_), (PutBack{0, 0}));
    EXPECT_EQ(calls.seen(), std::vector<glimmerbox_test::FileCallSeen>{});
  }

  glimmerbox_test::write_file(library() / edited, "changed on disk");
  glimmerbox_test::write_file(library() / lost, "changed on disk too");
  // Gone from the copy although its row still says it is good, so it gets into the plan and fails
  // when it is read.
  fs::remove(copy_ / lost);
  const std::atomic<bool> stop{false};
  // The files are put back because of what the recheck recorded, not because of their content on
  // disk, so the pass must run first. Its clock is set 31 days ahead, and both files are found
  // changed.
  const auto checked = recheck::recheck_pass(state(), now_ + 31 * 24h, stop);
  ASSERT_EQ(checked.changed, 2u);

  const auto put = put_back_files(state(), now_);
  ASSERT_TRUE(put) << put.error().message();
  // One put back and one not possible: the missing source doesn't end the call or turn it into an
  // error.
  EXPECT_EQ(*put, (PutBack{1, 1}));
  EXPECT_EQ(hash::sha256_hex(glimmerbox_test::read_file(library() / edited)),
            hash::sha256_hex("the edited photo"));
  std::vector<std::string> damaged;
  // Holds the edited photo's damaged file alone. The other one stays in its place in the library,
  // as nothing came to replace it.
  for (const auto& entry : fs::directory_iterator(layout::metadata_dir(library()) / "damaged")) {
    EXPECT_EQ(glimmerbox_test::read_file(entry.path()), "changed on disk");
    damaged.push_back(entry.path().filename().string());
  }
  ASSERT_EQ(damaged.size(), 1u);
  EXPECT_TRUE(damaged[0].ends_with("-0-" + fs::path(edited).filename().string())) << damaged[0];
  // Placing the file also cleared its problem, so a second call wouldn't plan it again.
  EXPECT_EQ(query_int(state(), fmt::format("SELECT check_problem IS NULL FROM blobs WHERE path = "
                                           "'{}'",
                                           edited)),
            1);
  // The copy's row now carries the problem, which takes the file out of later plans.
  EXPECT_EQ(query_int(state(), fmt::format("SELECT problem = 'changed' FROM extra_copy_files "
                                           "WHERE path = '{}'",
                                           lost)),
            1);

  // With the copy's drive gone, nothing can be put back.
  mounts_.unmount(usb_);
  // The copy is looked for before the damaged files are listed, so a missing drive is reported
  // even with nothing left that could be put back.
  const auto away = put_back_files(state(), now_);
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().status(), 503);
  EXPECT_EQ(away.error().message(),
            "The extra copy's drive isn't connected. Plug it in, then try again.");
}

}  // namespace
}  // namespace glimmerbox_core::server::safekeeping
