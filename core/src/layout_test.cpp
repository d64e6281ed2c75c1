/*
 * Runs the library folder's functions against real files in a temporary folder and checks what
 * they return, what they leave on disk and what they log. Most tests go through a fixture that can
 * show a folder as lying on another drive, so refusals, swapped drives and unplugging need no
 * hardware. A typical test creates a library, changes its marker, modes or mount behind its back,
 * then opens or checks it again. Where an operation must change nothing, a snapshot of names and
 * contents taken before is compared with one taken after.
 */
#include "core/src/layout.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <thread>

#include "core/src/linux_texts.h"
#include "core/src/log.h"
#include "tests/support/env.h"
#include "tests/support/fake_mounts.h"
#include "tests/support/file_calls.h"
#include "tests/support/temp_dir.h"

namespace glimmerbox_core::layout {
namespace {

using glimmerbox_test::FakeMounts;
using glimmerbox_test::mode_of;
using glimmerbox_test::read_file;
using glimmerbox_test::ScopedUmask;
using glimmerbox_test::TempDir;
using glimmerbox_test::write_file;

// Every path under a folder with the content of its files, to show that nothing changed.
std::map<std::string, std::string> snapshot(const std::filesystem::path& folder) {
  // Keys are paths relative to the folder, and whatever isn't a regular file gets the same
  // "<folder>" text, so an added or removed empty folder shows up as well. Modes and times are not
  // recorded: a change of rights alone leaves two snapshots equal.
  std::map<std::string, std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    entries[entry.path().lexically_relative(folder).string()] =
        entry.is_regular_file() ? read_file(entry.path()) : std::string("<folder>");
  }
  return entries;
}

// Looks only at the folder's direct entries, which is enough for the marker because its temporary
// file lies beside it. The extension is what follows the last dot, so both "library.json.tmp" and
// "library.json.<UUID>.tmp" count. The `{}` is the default-built iterator, which marks the end.
bool has_temporary_files(const std::filesystem::path& folder) {
  return std::any_of(std::filesystem::directory_iterator(folder), {},
                     [](const auto& entry) { return entry.path().extension() == ".tmp"; });
}

// Text for a failed expectation. It asks for the error only when there is one, since calling
// error() on a result that holds a value is undefined.
std::string display_of(const CoreResult<LibraryLayout>& result) {
  return result ? std::string("a library") : result.error().display();
}

// Lowercase and hyphenated because parse_uuid_strict reads it below; the upper-case marker case
// spells this same id in capitals.
const std::string kOtherId = "0f6d1a54-9f4e-4d36-8c5e-2f1b8c2a7d10";

class Libraries : public ::testing::Test {
 protected:
  void SetUp() override {
    // Libraries are made on this machine's own disk. Where the test folders lie on a file
    // system that no library may use (tmpfs, overlay), they are shown as a plain disk instead.
    if (auto drive = drives::check_drive(dir_.path());
        !drive && drive.error().is<CoreError::Refused>()) {
      mounts_.mount(dir_.path(), "ext4", std::nullopt);
    }
  }

  // Members are destroyed in reverse order, so the fake mounts go before the folder they refer to.
  TempDir dir_;
  FakeMounts mounts_;
};

TEST_F(Libraries, CreateWritesTheMarkerAndOpenReadsItBack) {
  // Neither "photos" nor "library" exists yet, so this also covers making the parents.
  const auto created = create_library(dir_ / "photos" / "library");
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(created->root, dir_ / "photos" / "library");
  EXPECT_FALSE(created->drive.filesystem.empty());

  const auto text = read_file(marker_path(created->root));
  // regex_match must cover the whole text, so a final newline, another key order or another indent
  // fails. The 4 and the [89ab] are the version and variant digits of a random UUID, and the group
  // captures the id to compare with the returned one.
  const std::regex form(
      "\\{\n"
      "  \"format_version\": 1,\n"
      "  \"library_id\": "
      "\"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})\",\n"
      "  \"created_at\": \"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)?Z\"\n"
      "\\}");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(text, match, form)) << text;
  EXPECT_EQ(match[1], uuid_text(created->library_id));
  EXPECT_FALSE(has_temporary_files(metadata_dir(created->root)));
  for (const auto* name : {"incoming/uploads", "incoming/blobs", "sidecars", "backups", "thumbs"}) {
    EXPECT_TRUE(std::filesystem::is_directory(metadata_dir(created->root) / name)) << name;
  }

  // The "./" and the trailing slash spell the same folder differently; the root must come out the
  // same as the one create_library gave.
  const auto opened = open_library(dir_ / "photos" / "./library/");
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(opened->root, created->root);
  EXPECT_EQ(opened->library_id, created->library_id);
  EXPECT_EQ(opened->drive, created->drive);
  EXPECT_TRUE(check_library_identity(*opened));
  EXPECT_TRUE(is_library_folder(created->root));
  EXPECT_FALSE(is_library_folder(dir_.path()));
}

TEST_F(Libraries, AMarkerMovedIntoPlaceDespiteAnErrorMakesTheLibrary) {
  log::Capture capture;
  const auto root = dir_ / "lib";
  // The failure is set up inside the lambda so that it ends with the create; the open below then
  // runs on ordinary file calls. Flushing the metadata folder fails only after the marker has
  // reached its final name, so the folder is a library by then. Reporting an error would mislead
  // the caller, whose next try would get AlreadyLibrary.
  const auto created = [&] {
    glimmerbox_test::FileCalls calls;
    calls.fail(platform::FileCall::FlushFolder, metadata_dir(root), EIO);
    return create_library(root);
  }();
  ASSERT_TRUE(created) << created.error().display();
  const auto opened = open_library(root);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(opened->library_id, created->library_id);
  EXPECT_FALSE(has_temporary_files(metadata_dir(root)));
  EXPECT_TRUE(capture.contains(
      "WARN glimmerbox_core::layout: library marker moved into place, but finishing the move "
      "failed"));
}

TEST_F(Libraries, MetadataIsPrivateWhateverTheUmaskWhileTheLibraryFolderFollowsIt) {
  // With umask 0000 a folder made with default rights would be 0777, so 0700 there shows that the
  // private mode is set explicitly. With 0022 the library folder comes to 0777 & ~0022 = 0755.
  for (const unsigned mask : {0000u, 0022u}) {
    SCOPED_TRACE(fmt::format("umask {:04o}", mask));
    const ScopedUmask umask(mask);
    const auto created = create_library(dir_ / fmt::format("lib-{:o}", mask));
    ASSERT_TRUE(created) << created.error().display();
    EXPECT_EQ(mode_of(created->root), 0777 & ~mask);
    const auto metadata = metadata_dir(created->root);
    EXPECT_EQ(mode_of(metadata), 0700u);
    EXPECT_EQ(mode_of(marker_path(created->root)), 0600u);
    for (const auto* name :
         {"incoming", "incoming/uploads", "incoming/blobs", "sidecars", "backups", "thumbs"}) {
      EXPECT_EQ(mode_of(metadata / name), 0700u) << name;
    }
  }
}

TEST_F(Libraries, OpeningTakesOthersRightsToTheMetadataFolderAwayAndLeavesItsFilesAlone) {
  const auto created = create_library(dir_ / "lib");
  ASSERT_TRUE(created);
  const auto metadata = metadata_dir(created->root);
  // As a library made before its metadata was private: open to all, its files too.
  std::filesystem::permissions(metadata, std::filesystem::perms(0755));
  std::filesystem::permissions(marker_path(created->root), std::filesystem::perms(0644));
  // With one folder missing, the open has to make it again, which shows that folders made on
  // opening are private too.
  std::filesystem::remove(metadata / "thumbs");

  log::Capture capture;
  ASSERT_TRUE(open_library(created->root));
  EXPECT_EQ(mode_of(metadata), 0700u);
  EXPECT_EQ(mode_of(marker_path(created->root)), 0644u);
  EXPECT_EQ(mode_of(metadata / "thumbs"), 0700u);  // made again, private
  // The second open finds the folder private already and must log nothing: the comparison below
  // expects exactly one line from both opens, naming the old mode.
  ASSERT_TRUE(open_library(created->root));
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{fmt::format(
                "INFO glimmerbox_core::layout: made the metadata folder private path={} mode=0755",
                path_text(metadata))});
}

TEST_F(Libraries, SecondCreateRefusesAndLeavesTheMarkerAsItWas) {
  const auto first = create_library(dir_ / "lib");
  ASSERT_TRUE(first);
  const auto before = snapshot(dir_.path());

  const auto second = create_library(dir_ / "lib");
  ASSERT_FALSE(second);
  // The error names the folder that was asked for, not the marker inside it.
  EXPECT_EQ(second.error(), CoreError::already_library(dir_ / "lib"));
  EXPECT_EQ(second.error().display(), path_text(dir_ / "lib") + " is already a Glimmerbox library");
  EXPECT_EQ(snapshot(dir_.path()), before);
}

TEST_F(Libraries, OfRacingCreatesOneWinsAndItsIdIsTheMarkers) {
  constexpr int kCreators = 8;
  // Filled with an unrelated error because a default-built expected holds a value and would count
  // as a win. A slot that no thread wrote now fails the AlreadyLibrary comparison instead.
  std::vector<CoreResult<LibraryLayout>> results(kCreators, std::unexpected(CoreError::json("")));
  std::vector<std::thread> threads;
  for (int i = 0; i < kCreators; ++i) {
    // `i` is captured by value since the loop goes on changing it. Each thread writes only its own
    // element and the vector never grows meanwhile, so no lock is needed; the results are read
    // after the joins.
    threads.emplace_back([&, i] { results[i] = create_library(dir_ / "lib"); });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  const auto marker = read_marker(dir_ / "lib");
  ASSERT_TRUE(marker);
  int wins = 0;
  for (const auto& result : results) {
    if (result) {
      ++wins;
      // The winner's id must be the one on disk: a loser that replaced the marker after the win
      // would show here.
      EXPECT_EQ(result->library_id, marker->library_id);
    } else {
      EXPECT_EQ(result.error(), CoreError::already_library(dir_ / "lib"));
    }
  }
  EXPECT_EQ(wins, 1);
  EXPECT_FALSE(has_temporary_files(metadata_dir(dir_ / "lib")));
}

TEST_F(Libraries, MarkersEditedByHand) {
  struct Case {
    const char* what;
    std::string content;  // "{id}" stands for the library's id
    std::string error;    // what the error's display text holds; empty: it opens
  };
  // Completes a marker with its last key and the closing brace; cases that leave out created_at or
  // break the JSON end their text themselves.
  const std::string valid_end = "\"created_at\": \"2026-01-01T00:00:00Z\"}";
  // The name of a case is also its folder's name, so it can't hold a slash. The junk is 10 << 20 =
  // 10485760 bytes, above the limit of 1 << 20 = 1048576, and must be turned away for its size
  // rather than its syntax.
  const std::vector<Case> cases = {
      {"format 0", "{\"format_version\": 0, \"library_id\": \"{id}\", " + valid_end, ""},
      {"an extra key", "{\"format_version\": 1, \"library_id\": \"{id}\", \"x\": 5, " + valid_end,
       ""},
      {"a newer format", "{\"format_version\": 2, \"library_id\": \"{id}\", " + valid_end,
       "library format version 2 is newer than this app supports (1)"},
      {"no created_at", "{\"format_version\": 1, \"library_id\": \"{id}\"}",
       "is not a valid marker: missing field `created_at`"},
      {"a key twice",
       "{\"format_version\": 1, \"format_version\": 1, \"library_id\": \"{id}\", " + valid_end,
       "is not a valid marker: duplicate field `format_version`"},
      {"an upper-case id",
       "{\"format_version\": 1, \"library_id\": \"0F6D1A54-9F4E-4D36-8C5E-2F1B8C2A7D10\", " +
           valid_end,
       "is not a valid marker: invalid value: string \"0F6D1A54-9F4E-4D36-8C5E-2F1B8C2A7D10\", "
       "expected a lowercase hyphenated UUID for field `library_id`"},
      {"a negative format", "{\"format_version\": -1, \"library_id\": \"{id}\", " + valid_end,
       "is not a valid marker: invalid value: integer `-1`"},
      {"bad JSON", "{\"format_version\": 1,", "is not a valid marker: syntax error"},
      {"0 bytes", "", "is not a valid marker: syntax error"},
      {"10 MB of junk", std::string(10 << 20, '\x07'),
       "is not a valid marker: the file is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto dir = dir_ / c.what;
    const auto created = create_library(dir / "lib");
    ASSERT_TRUE(created);
    auto content = c.content;
    // The id is known only once the library exists, so it is filled in here; 4 is the length of
    // "{id}". Cases without the placeholder are written as they stand.
    if (const auto at = content.find("{id}"); at != std::string::npos) {
      content.replace(at, 4, uuid_text(created->library_id));
    }
    write_file(marker_path(created->root), content);
    // Taken after the edit, so the comparison at the end shows that opening neither repairs nor
    // upgrades a marker: format 0 stays 0 on disk.
    const auto before = snapshot(dir);

    const auto opened = open_library(dir / "lib");
    if (c.error.empty()) {
      EXPECT_TRUE(opened) << display_of(opened);
      EXPECT_TRUE(check_library_identity(*created));
    } else {
      ASSERT_FALSE(opened);
      EXPECT_NE(opened.error().display().find(c.error), std::string::npos)
          << opened.error().display();
    }
    EXPECT_EQ(snapshot(dir), before);
  }
}

TEST_F(Libraries, IdentityCheckNoticesAnotherLibraryOrNone) {
  const auto layout = create_library(dir_ / "lib");
  ASSERT_TRUE(layout);
  const auto marker_file = marker_path(layout->root);
  const auto original = read_file(marker_file);

  // Only the id is changed, so the marker stays valid and the check can fail for no reason but the
  // different library.
  auto other = read_marker(layout->root);
  other->library_id = *parse_uuid_strict(kOtherId);
  write_file(marker_file, marker_text(*other));
  auto checked = check_library_identity(*layout);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(),
            CoreError::unavailable(
                fmt::format("{} now contains a different library ({} instead of {})",
                            path_text(layout->root), kOtherId, uuid_text(layout->library_id))));
  EXPECT_EQ(read_file(marker_file), marker_text(*other));

  // Moving the whole folder away stands for a library that has vanished; the layout still holds
  // the old root, so the marker can't be read there.
  std::filesystem::rename(dir_ / "lib", dir_ / "gone");
  checked = check_library_identity(*layout);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(),
            CoreError::unavailable(
                fmt::format("cannot read {}: No such file or directory", path_text(marker_file))));
}

TEST_F(Libraries, BadFoldersGetAClearErrorAndChangeNothing) {
  write_file(dir_ / "a-file", "not a folder");
  const auto before = snapshot(dir_.path());

  const auto file = create_library(dir_ / "a-file");
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().is<CoreError::Io>()) << file.error().display();
  EXPECT_EQ(file.error().as<CoreError::Io>().path, dir_ / "a-file");

  const auto under_file = create_library(dir_ / "a-file" / "lib");
  ASSERT_FALSE(under_file);
  // The error carries the full path asked for, although it is its parent "a-file" that isn't a
  // folder.
  EXPECT_EQ(under_file.error().as<CoreError::Io>().path, dir_ / "a-file" / "lib");
  EXPECT_EQ(under_file.error().as<CoreError::Io>().error, std::errc::not_a_directory);

  const auto open_file = open_library(dir_ / "a-file");
  ASSERT_FALSE(open_file);
  EXPECT_EQ(open_file.error().display(),
            fmt::format("library unavailable: cannot read {}: Not a directory",
                        path_text(marker_path(dir_ / "a-file"))));
  EXPECT_TRUE(open_library(dir_ / "nothing-here").error().is<CoreError::Unavailable>());
  EXPECT_FALSE(is_library_folder(dir_ / "a-file"));

  // An empty path fails before the disk is touched, as it can't be made absolute. The path in the
  // message is empty too, hence nothing between "at" and the colon.
  for (const auto& result : {create_library(""), open_library("")}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "I/O error at : cannot make an empty path absolute");
  }
  EXPECT_EQ(snapshot(dir_.path()), before);
}

TEST_F(Libraries, RefusedDriveLeavesNoNewFolderBehind) {
  // Made before the mount is faked, to tell a folder that was there already from one that
  // create_library would have to make. The first must survive a refusal, still empty; the second
  // must not appear.
  std::filesystem::create_directories(dir_ / "ram" / "existing");
  mounts_.mount(dir_ / "ram", "tmpfs", std::nullopt);
  const std::string refusal =
      "This drive is formatted as TMPFS. Glimmerbox needs ext4, btrfs, XFS or NTFS (or exFAT) for "
      "a library.";

  const auto fresh = create_library(dir_ / "ram" / "new");
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error(), CoreError::refused(refusal));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ram" / "new"));

  const auto existing = create_library(dir_ / "ram" / "existing");
  ASSERT_FALSE(existing);
  EXPECT_EQ(existing.error(), CoreError::refused(refusal));
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "ram" / "existing"));
}

TEST_F(Libraries, IdentityCheckNoticesACopyOnAnotherDriveAtTheSamePlace) {
  std::filesystem::create_directories(dir_ / "usb");
  mounts_.mount(dir_ / "usb", "ext4", "11111111-2222-3333-4444-555555555555");
  const auto layout = create_library(dir_ / "usb" / "lib");
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->drive.volume_id, "uuid:11111111-2222-3333-4444-555555555555");
  EXPECT_TRUE(check_library_identity(*layout));

  const auto copy = CoreError::unavailable(fmt::format(
      "{} is on another drive now: that's a copy of the library, not the library itself",
      path_text(layout->root)));
  // Only the volume id changes; the files are the same, so the marker still names the right
  // library. The failure can come from the volume comparison alone.
  mounts_.mount(dir_ / "usb", "ext4", "99999999-2222-3333-4444-555555555555");
  EXPECT_EQ(check_library_identity(*layout).error(), copy);
  // Unplugged, with the same folders left behind on the disk below.
  mounts_.unmount(dir_ / "usb");
  EXPECT_EQ(check_library_identity(*layout).error(), copy);
}

TEST_F(Libraries, PlaceIsTheRootBelowItsMountPoint) {
  std::filesystem::create_directories(dir_ / "usb");
  mounts_.mount(dir_ / "usb", "ntfs3", "0123456789ABCDEF");
  // The nested library below lies inside this one's folder, and both creates succeed: being within
  // another library is no obstacle.
  const auto at_root = create_library(dir_ / "usb");
  ASSERT_TRUE(at_root);
  const auto nested = create_library(dir_ / "usb" / "family" / "photos");
  ASSERT_TRUE(nested);

  const auto place = library_place(*nested);
  EXPECT_EQ(place.root, dir_ / "usb" / "family" / "photos");
  EXPECT_EQ(place.library_id, nested->library_id);
  EXPECT_EQ(place.volume_id, "uuid:0123456789ABCDEF");
  EXPECT_EQ(place.folder, std::filesystem::path("family/photos"));
  // An empty path and no path mean different things: empty says that the library is the volume's
  // root, while nullopt, checked at the end, says that the drive isn't known.
  EXPECT_EQ(library_place(*at_root).folder, std::filesystem::path());

  // Pins the saved form, key order included, and then reads it back to the same value. Doubled
  // braces in the format string stand for single ones.
  const auto json = json::dump_compact(to_json(place));
  EXPECT_EQ(json, fmt::format("{{\"root\":\"{}\",\"library_id\":\"{}\",\"volume_id\":\"uuid:"
                              "0123456789ABCDEF\",\"folder\":\"family/photos\"}}",
                              place.root.string(), uuid_text(place.library_id)));
  EXPECT_EQ(json::parse_as<LibraryLocation>(json), place);

  LibraryLayout no_drive = *nested;
  no_drive.drive = {};
  EXPECT_EQ(library_place(no_drive).folder, std::nullopt);
}

TEST(Layout, IsLibraryFolderTakesAnyKindOfMarkerEntry) {
  TempDir dir;
  // The marker's name is given to a folder here: existence alone counts, so create_library's
  // caller can't mistake such a folder for a free one.
  std::filesystem::create_directories(dir / ".glimmerbox" / "library.json");
  EXPECT_TRUE(is_library_folder(dir.path()));
}

TEST(Layout, BlobPathTakesOnlyLowercaseSha256Hex) {
  // "/lib" need not exist, since these functions only join names and never look at the disk.
  const LibraryLayout layout{"/lib", {}, {}};
  const std::string hex(64, 'a');
  EXPECT_EQ(*blob_path(layout, hex), "/lib/.glimmerbox/incoming/blobs/" + hex);
  // One case for each way to miss the form: capitals, one character short, one too long, the right
  // length with a slash that would alter the path, and nothing at all.
  for (const auto& bad : {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'),
                          std::string(63, 'a') + "/", std::string()}) {
    EXPECT_EQ(blob_path(layout, bad).error(),
              CoreError::invalid_input("not a SHA-256 hex string: " + bad));
  }
  EXPECT_EQ(uploads_dir(layout), "/lib/.glimmerbox/incoming/uploads");
  EXPECT_EQ(index_path(layout), "/lib/.glimmerbox/library.db");
  EXPECT_EQ(removed_items_path(layout), "/lib/.glimmerbox/removed-items.json");
  EXPECT_EQ(sidecars_dir(layout), "/lib/.glimmerbox/sidecars");
}

}  // namespace
}  // namespace glimmerbox_core::layout
