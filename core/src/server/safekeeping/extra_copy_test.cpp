/*
 * Exercises the extra copy's records on three levels: the marker file inside a copy folder, the
 * search for the copy's drive, and the row in the index. The search tests tie them together: a row
 * names a copy id and perhaps a volume, fake mounts say which volume sits where, and the marker on
 * disk has to agree before a folder counts as the copy. The remaining tests cover the progress
 * record shown while copying, loading the row through SQL, and the status, code, retry advice and
 * text of the module's errors.
 */
#include "core/src/server/safekeeping/extra_copy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "core/src/layout.h"
#include "core/src/server/state.h"
#include "core/src/server/store/sql.h"
#include "tests/support/env.h"
#include "tests/support/fake_mounts.h"
#include "tests/support/server/server_fixture.h"
#include "tests/support/temp_dir.h"

namespace glimmerbox_core::server::safekeeping {
namespace {

using glimmerbox_test::FakeMounts;
using glimmerbox_test::TempDir;

// Both ids are in canonical lower-case form, which strict parsing needs. They differ so that a
// marker can be well formed and still belong to another copy.
constexpr std::string_view kCopyId = "0f8e5c1a-2b3c-4d5e-8f90-a1b2c3d4e5f6";
constexpr std::string_view kOtherCopyId = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kLibraryId = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr std::string_view kCopyVolume = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr std::string_view kOtherVolume = "bbbbbbbb-0000-4000-8000-000000000002";
constexpr std::string_view kFolder = "Glimmerbox extra copy";

// Dereferences the parse result without a check, so it may only be given canonical UUID text such
// as the constants above.
Uuid id_of(std::string_view text) {
  return *parse_uuid_strict(text);
}

// All fields but the copy id are fixed. Two markers from here are therefore equal exactly when
// their copy ids are, and tests can compare whole markers.
CopyMarker marker_of(std::string_view copy_id) {
  return CopyMarker{1, id_of(copy_id), id_of(kLibraryId), "DEN-PC", "2026-01-01T00:00:00Z"};
}

// A copy folder holding a marker with this copy id.
void put_marker(const std::filesystem::path& folder, std::string_view copy_id) {
  // Callers don't create the copy folder first, so this write is relied on to make the missing
  // parent folders too.
  glimmerbox_test::write_file(copy_marker_path(folder), copy_marker_text(marker_of(copy_id)));
}

// Rows hold a volume id with the "uuid:" prefix, while the fake mounts are given the bare UUID.
// The location tests match only if the code under test bridges the two forms.
std::string volume_id(std::string_view uuid) {
  return "uuid:" + std::string(uuid);
}

// The text is compared byte for byte, so key order, the two-space indent and the absent final
// newline are all part of the format.
TEST(CopyMarker, IsWrittenExactlyAndNeverReplaced) {
  TempDir dir;
  std::filesystem::create_directories(dir / ".glimmerbox");
  ASSERT_TRUE(write_copy_marker(dir.path(), marker_of(kCopyId)));
  EXPECT_EQ(glimmerbox_test::read_file(dir / ".glimmerbox/extra-copy.json"),
            "{\n"
            "  \"format_version\": 1,\n"
            "  \"copy_id\": \"0f8e5c1a-2b3c-4d5e-8f90-a1b2c3d4e5f6\",\n"
            "  \"library_id\": \"67e55044-10b1-426f-9247-bb680e5fe0c8\",\n"
            "  \"made_on\": \"DEN-PC\",\n"
            "  \"created_at\": \"2026-01-01T00:00:00Z\"\n"
            "}");
  EXPECT_EQ(read_copy_marker(dir.path()), marker_of(kCopyId));

  // Another writer finds the marker there: it fails, the first marker stays, and its temporary
  // file goes.
  const auto second = write_copy_marker(dir.path(), marker_of(kOtherCopyId));
  ASSERT_FALSE(second);
  // The refusal is an internal error whose message begins with the marker's path, which tells the
  // reader of a log which file was in the way.
  EXPECT_EQ(second.error().status(), 500);
  EXPECT_TRUE(second.error().message().starts_with(path_text(dir / ".glimmerbox/extra-copy.json")))
      << second.error().message();
  EXPECT_EQ(read_copy_marker(dir.path()), marker_of(kCopyId));
  // Counts every name in the folder instead of looking for a particular one, so a leftover
  // temporary file is caught whatever it is called.
  std::size_t names = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir / ".glimmerbox")) {
    (void)entry;
    ++names;
  }
  EXPECT_EQ(names, 1u);
}

TEST(CopyMarker, MadeOnIsTheComputersName) {
  glimmerbox_test::ScopedEnv env;
  env.set("COMPUTERNAME", "Den PC");
  EXPECT_EQ(copy_made_on(), "Den PC");
}

// Each text is written as a marker file and read back. Reading gives either a whole marker or
// none: a missing field, a wrong type, a repeated key or a copy id that isn't canonical loses the
// marker, while an unknown extra key is ignored.
TEST(CopyMarker, IsReadStrictly) {
  const std::string complete = copy_marker_text(marker_of(kCopyId));
  struct Case {
    const char* label;
    std::string text;
    std::optional<CopyMarker> marker;
  };
  // A complete marker with another version number is still returned with that number, so it is up
  // to the caller to decide what to do with version 2.
  CopyMarker version_2 = marker_of(kCopyId);
  version_2.format_version = 2;
  // 4294967296 is 2 to the power of 32. Cut to 32 bits it would become 0, so the case shows that
  // the range is checked before the number is narrowed.
  const Case cases[] = {
      {"complete", complete, marker_of(kCopyId)},
      {"without made_on",
       R"({"format_version": 1, "copy_id": "0f8e5c1a-2b3c-4d5e-8f90-a1b2c3d4e5f6",)"
       R"( "library_id": "67e55044-10b1-426f-9247-bb680e5fe0c8",)"
       R"( "created_at": "2026-01-01T00:00:00Z"})",
       std::nullopt},
      {"format_version 2",
       R"({"format_version": 2, "copy_id": "0f8e5c1a-2b3c-4d5e-8f90-a1b2c3d4e5f6",)"
       R"( "library_id": "67e55044-10b1-426f-9247-bb680e5fe0c8", "made_on": "DEN-PC",)"
       R"( "created_at": "2026-01-01T00:00:00Z"})",
       version_2},
      {"format_version beyond 32 bits",
       R"({"format_version": 4294967296, "copy_id": "0f8e5c1a-2b3c-4d5e-8f90-a1b2c3d4e5f6",)"
       R"( "library_id": "67e55044-10b1-426f-9247-bb680e5fe0c8", "made_on": "DEN-PC",)"
       R"( "created_at": "2026-01-01T00:00:00Z"})",
       std::nullopt},
      {"copy_id not a UUID",
       R"({"format_version": 1, "copy_id": "not-a-uuid",)"
       R"( "library_id": "67e55044-10b1-426f-9247-bb680e5fe0c8", "made_on": "DEN-PC",)"
       R"( "created_at": "2026-01-01T00:00:00Z"})",
       std::nullopt},
      {"copy_id in upper case",
       R"({"format_version": 1, "copy_id": "0F8E5C1A-2B3C-4D5E-8F90-A1B2C3D4E5F6",)"
       R"( "library_id": "67e55044-10b1-426f-9247-bb680e5fe0c8", "made_on": "DEN-PC",)"
       R"( "created_at": "2026-01-01T00:00:00Z"})",
       std::nullopt},
      {"an extra key",
       R"({"format_version": 1, "copy_id": "0f8e5c1a-2b3c-4d5e-8f90-a1b2c3d4e5f6",)"
       R"( "library_id": "67e55044-10b1-426f-9247-bb680e5fe0c8", "made_on": "DEN-PC",)"
       R"( "created_at": "2026-01-01T00:00:00Z", "colour": "blue"})",
       marker_of(kCopyId)},
      {"0 bytes", "", std::nullopt},
      {"junk", "\x01\x02not json", std::nullopt},
      {"a duplicate key",
       R"({"format_version": 1, "copy_id": "0f8e5c1a-2b3c-4d5e-8f90-a1b2c3d4e5f6",)"
       R"( "copy_id": "0f8e5c1a-2b3c-4d5e-8f90-a1b2c3d4e5f6",)"
       R"( "library_id": "67e55044-10b1-426f-9247-bb680e5fe0c8", "made_on": "DEN-PC",)"
       R"( "created_at": "2026-01-01T00:00:00Z"})",
       std::nullopt},
      {"made_on not text",
       R"({"format_version": 1, "copy_id": "0f8e5c1a-2b3c-4d5e-8f90-a1b2c3d4e5f6",)"
       R"( "library_id": "67e55044-10b1-426f-9247-bb680e5fe0c8", "made_on": 7,)"
       R"( "created_at": "2026-01-01T00:00:00Z"})",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    glimmerbox_test::write_file(dir / ".glimmerbox/extra-copy.json", c.text);
    EXPECT_EQ(read_copy_marker(dir.path()), c.marker);
    // Presence is a separate question from validity: even the empty and junk files count as having
    // a marker, although reading them gives none.
    EXPECT_TRUE(has_copy_marker(dir.path()));
  }
  TempDir empty;
  EXPECT_EQ(read_copy_marker(empty.path()), std::nullopt);
  EXPECT_FALSE(has_copy_marker(empty.path()));
}

// Two drives seen through the platform layer's volume seam: the copy's and another one.
class LocateCopy : public ::testing::Test {
 protected:
  // The row of a copy made at old/<kFolder> on the copy's volume mounted at old.
  [[nodiscard]] ExtraCopyRow row_with_volume() const {
    // The values are positional: row id, copy id, root, volume id, folder, creation time, last
    // complete time, last seen time. The root still names the old mount point, so a test can tell
    // following the volume apart from trusting the stored path.
    return ExtraCopyRow{1,
                        id_of(kCopyId),
                        dir_ / "old" / kFolder,
                        volume_id(kCopyVolume),
                        std::string(kFolder),
                        "2026-01-01T00:00:00Z",
                        std::nullopt,
                        std::nullopt};
  }
  // With neither volume nor folder recorded, the root path and its marker are all that is left to
  // recognise the copy by.
  [[nodiscard]] ExtraCopyRow row_without_volume(const std::filesystem::path& root) const {
    return ExtraCopyRow{1,
                        id_of(kCopyId),
                        root,
                        std::nullopt,
                        std::nullopt,
                        "2026-01-01T00:00:00Z",
                        std::nullopt,
                        std::nullopt};
  }
  // Both mount points must exist as real folders, since one test resolves "new" with canonical(),
  // which fails on a missing path.
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "old");
    std::filesystem::create_directories(dir_ / "new");
  }

  // Declared before mounts_, so it is destroyed after it and the folders outlive the mounts that
  // refer to them.
  TempDir dir_;
  FakeMounts mounts_;
};

// Both places carry the right marker here, so only the volume id can tell them apart. A search
// that looked at the marker alone would accept the old root.
TEST_F(LocateCopy, FollowsTheVolumeToItsNewMountPointAndNeverTrustsTheOldPlace) {
  const ExtraCopyRow row = row_with_volume();
  // The copy's drive came back at "new"; another drive now sits at "old" and holds a copy with
  // the same id.
  mounts_.mount(dir_ / "new", "ext4", std::string(kCopyVolume));
  mounts_.mount(dir_ / "old", "ext4", std::string(kOtherVolume));
  put_marker(dir_ / "new" / kFolder, kCopyId);
  put_marker(dir_ / "old" / kFolder, kCopyId);
  // The expected path goes through canonical() because a temporary folder may lie behind a
  // symbolic link, and the located path starts at the resolved mount point.
  const std::filesystem::path found = std::filesystem::canonical(dir_ / "new") / kFolder;
  EXPECT_EQ(locate_copy(row), found);
  EXPECT_TRUE(check_copy_drive(found, row));

  // The marker at the old root matches, yet the check fails because the drive mounted there has
  // the other volume id.
  const auto elsewhere = check_copy_drive(row.root, row);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().message, "another drive is at the extra copy's mount point");
  EXPECT_EQ(elsewhere.error().error, std::errc::no_such_file_or_directory);

  // With the copy's drive gone (its files with it), the other drive at the old place is still
  // not the copy.
  mounts_.unmount(dir_ / "new");
  // Unmounting only changes the fake mount table. The files are still on the real disk, so they
  // are removed by hand to imitate a drive that was unplugged.
  std::filesystem::remove_all(dir_ / "new" / kFolder);
  EXPECT_EQ(locate_copy(row), std::nullopt);
  // Same error code as before but another sentence: here the copy's volume is mounted nowhere,
  // while above a different drive was found in its place.
  const auto gone = check_copy_drive(found, row);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "the extra copy's drive isn't connected");
  EXPECT_EQ(gone.error().error, std::errc::no_such_file_or_directory);
}

// The volume alone isn't enough either. The right drive is mounted, but the marker in its folder
// has another copy id, so nothing is found.
TEST_F(LocateCopy, AtTheVolumesMountPointWithAnotherCopysMarkerIsNotFound) {
  const ExtraCopyRow row = row_with_volume();
  mounts_.mount(dir_ / "new", "ext4", std::string(kCopyVolume));
  put_marker(dir_ / "new" / kFolder, kOtherCopyId);
  EXPECT_EQ(locate_copy(row), std::nullopt);
}

TEST_F(LocateCopy, WithoutAVolumeOnlyTheRootsMarkerCounts) {
  const std::filesystem::path root = dir_ / "old" / kFolder;
  const ExtraCopyRow row = row_without_volume(root);
  // The root has no marker yet, and a row without a volume offers nowhere else to look.
  EXPECT_EQ(locate_copy(row), std::nullopt);

  put_marker(root, kOtherCopyId);
  EXPECT_EQ(locate_copy(row), std::nullopt);
  // With no volume to compare, a wrong marker can't be put down to another drive, so the answer is
  // the plain "isn't connected" sentence.
  const auto other = check_copy_drive(root, row);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "the extra copy's drive isn't connected");

  // The copy's own marker: found and trusted, on whatever drive the folder is.
  std::filesystem::remove(copy_marker_path(root));
  put_marker(root, kCopyId);
  // The mounted volume is deliberately a foreign one. The row records no volume, so this must not
  // affect the result.
  mounts_.mount(dir_ / "old", "ext4", std::string(kOtherVolume));
  EXPECT_EQ(locate_copy(row), root);
  EXPECT_TRUE(check_copy_drive(root, row));
}

TEST_F(LocateCopy, ARetiredMarkerIsNoLongerACopy) {
  const std::filesystem::path root = dir_ / "old" / kFolder;
  const ExtraCopyRow row = row_without_volume(root);
  put_marker(root, kCopyId);
  // A marker doesn't make the folder a library. The answer turns true only once library.db exists
  // beside it, whatever that file holds, here just the word "index".
  EXPECT_FALSE(has_library_index(root));
  glimmerbox_test::write_file(root / ".glimmerbox/library.db", "index");
  EXPECT_TRUE(has_library_index(root));

  // 1767225600 seconds is 2026-01-01T00:00:00Z. The same number ends the retired marker's file
  // name below, which makes that name predictable.
  const std::chrono::sys_seconds now{std::chrono::seconds(1'767'225'600)};
  ASSERT_TRUE(retire_copy_marker_at(root, now));
  EXPECT_FALSE(has_copy_marker(root));
  EXPECT_EQ(locate_copy(row), std::nullopt);
  // Retiring renames the marker and keeps its text, so the record of the copy survives under a
  // name that the search no longer recognises.
  EXPECT_EQ(
      glimmerbox_test::read_file(root / ".glimmerbox/extra-copy.json.opened-as-library-1767225600"),
      copy_marker_text(marker_of(kCopyId)));

  // The first call already moved the marker away, so a second one reports a missing file instead
  // of succeeding silently.
  const auto again = retire_copy_marker(root);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().error, std::errc::no_such_file_or_directory);
}

TEST(CopyProgress, StateSnapshotAndReset) {
  CopyProgress progress;
  EXPECT_EQ(progress.snapshot(), CopyProgressFields{});
  progress.update([](CopyProgressFields& fields) {
    fields.root = "/media/copy";
    fields.files_left = 3;
    fields.bytes_left = 300;
  });
  // Setting the state writes only the word and the sentence. The root and the two counts from the
  // update above must come through unchanged.
  set_copy_state(progress, kCopyProblem, "Couldn't copy the index: stopped");
  CopyProgressFields expected{"/media/copy", "Couldn't copy the index: stopped", "problem", 3, 300};
  EXPECT_EQ(progress.snapshot(), expected);

  // Every other word comes without a sentence, and replaces the earlier one.
  set_copy_state(progress, kCopyIdle, std::nullopt);
  expected.problem = std::nullopt;
  expected.state = "idle";
  EXPECT_EQ(progress.snapshot(), expected);

  // These two flags lie outside the snapshot's fields. A reset clears the fields but has to leave
  // both flags set, or a request made just before it would be lost.
  progress.ejected = true;
  progress.copy_now = true;
  progress.reset();
  EXPECT_EQ(progress.snapshot(), CopyProgressFields{});
  EXPECT_TRUE(progress.ejected);
  EXPECT_TRUE(progress.copy_now);
}

TEST(ExtraCopyRecords, LoadTheLowestRow) {
  ServedLibrary served;
  const StoreGuard guard = *lock_store(served.state());
  sqlite::Connection& conn = store_of(guard).conn();
  // An empty table is a success holding no row, not an error, hence the dereference before the
  // comparison.
  EXPECT_EQ(*load_extra_copy(conn), std::nullopt);

  // Two rows, 7 and 9, show that the lowest id wins. Between them they have NULL in each nullable
  // column, and row 7's NULL last_complete_at must load as nullopt.
  ASSERT_TRUE(conn.execute(
      "INSERT INTO extra_copies (id, copy_id, root, volume_id, folder, created_at, "
      "last_complete_at, last_seen_at) VALUES "
      "(7, '0f8e5c1a-2b3c-4d5e-8f90-a1b2c3d4e5f6', '/media/usb/Glimmerbox extra copy', "
      "'uuid:aaaa', 'Glimmerbox extra copy', '2026-01-01T00:00:00Z', NULL, "
      "'2026-01-02T00:00:00Z'), "
      "(9, '11111111-2222-4333-8444-555555555555', '/elsewhere', NULL, NULL, "
      "'2026-01-03T00:00:00Z', '2026-01-03T00:00:00Z', NULL)"));
  const ExtraCopyRow expected{7,
                              id_of(kCopyId),
                              "/media/usb/Glimmerbox extra copy",
                              "uuid:aaaa",
                              "Glimmerbox extra copy",
                              "2026-01-01T00:00:00Z",
                              std::nullopt,
                              "2026-01-02T00:00:00Z"};
  EXPECT_EQ(*load_extra_copy(conn), expected);

  // With row 7 damaged, loading fails. It must not quietly fall through to the intact row 9, which
  // is a different copy.
  ASSERT_TRUE(conn.execute("UPDATE extra_copies SET copy_id = 'NOT-A-UUID' WHERE id = 7"));
  const auto bad = load_extra_copy(conn);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().status(), 500);
  EXPECT_TRUE(bad.error().message().starts_with("bad extra copy ID in the index: "))
      << bad.error().message();
}

TEST(ExtraCopyRecords, TimesAndTheModulesErrors) {
  EXPECT_EQ(*rfc3339_text(UtcTime{std::chrono::seconds(1'767'225'600)}), "2026-01-01T00:00:00Z");

  struct Case {
    ApiError error;
    std::uint16_t status;
    std::string_view code;
    RetryAdvice retry;
    std::string_view message;
  };
  // The first case has an empty path, so its message starts with the bare ": " separator. Requests
  // that can't succeed unchanged are 400 with Never; the 500 and 503 cases advise trying again
  // later.
  const Case cases[] = {
      {folder_not_usable("", "cannot make an empty path absolute"), 400, "bad_request",
       RetryAdvice::Never, ": cannot make an empty path absolute"},
      {file_step_failed("/media/usb/x", "No space left on device"), 500, "internal",
       RetryAdvice::Later, "/media/usb/x: No space left on device"},
      {drive_refused("This folder is on a network drive."), 400, "bad_request", RetryAdvice::Never,
       "This folder is on a network drive."},
      {copy_not_connected(), 503, "library_unavailable", RetryAdvice::Later,
       "The extra copy's drive isn't connected. Plug it in, then try again."},
      {library_path_not_text(), 500, "internal", RetryAdvice::Later,
       "the library's path isn't valid text"},
      {bad_copy_id("x"), 500, "internal", RetryAdvice::Later, "bad extra copy ID in the index: x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.status(), c.status);
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.retry(), c.retry);
    EXPECT_EQ(c.error.message(), c.message);
  }
}

}  // namespace
}  // namespace glimmerbox_core::server::safekeeping
