/*
 * Tests the folder rules on real temporary directories, and the name, path, extension and JSON
 * functions on plain values. Listing failures are injected per path through ReadFailures, so
 * denied access and I/O errors can be produced for any user; one more check uses real permissions.
 * Results are asserted to hold a value before they are dereferenced, and the table-driven tests
 * print the case or name that failed.
 */
#include "core/src/index_restore.h"

#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "core/src/json.h"
#include "core/src/platform/files.h"
#include "tests/support/file_calls.h"
#include "tests/support/temp_dir.h"

namespace glimmerbox_core::index_backup {
namespace {

namespace fs = std::filesystem;
using glimmerbox_test::TempDir;
using glimmerbox_test::write_file;

TEST(YearFolders, OnlyFourAsciiDigitFoldersAtTheRootOrOneLevelDownCount) {
  struct Case {
    const char* what;
    std::vector<std::string> folders;  // relative to the root
    bool expected;
  };
  // "202" and "20245" pass as phone folders, so they are opened and found to hold no year. The
  // non-ASCII name is twelve bytes long and already fails the length check. "Phone/Camera/2024"
  // lies too deep, because the search lists Phone but not Camera. The two names with a leading dot
  // are not opened at all.
  const std::vector<Case> cases = {
      {"nothing", {}, false},
      {"a year at the root", {"2024"}, true},
      {"a year in a phone folder", {"Anna's phone/2024"}, true},
      {"three digits", {"202", "Phone/202"}, false},
      {"five digits", {"20245", "Phone/20245"}, false},
      {"digits that aren't ASCII", {"\xef\xbc\x92\xef\xbc\x90\xef\xbc\x92\xef\xbc\x94"}, false},
      {"two levels down", {"Phone/Camera/2024"}, false},
      {"in the metadata folder", {".glimmerbox/2024"}, false},
      {"in a hidden folder", {".trash/2024"}, false},
  };
  for (const auto& c : cases) {
    // A new directory for each case keeps the folders of one case from deciding the next.
    TempDir dir;
    for (const auto& folder : c.folders) {
      fs::create_directories(dir / folder);
    }
    const auto found = has_year_folders(dir.path());
    ASSERT_TRUE(found) << c.what << ": " << found.error().display();
    EXPECT_EQ(*found, c.expected) << c.what;
  }
}

TEST(YearFolders, FilesAndLinksAreNoFoldersAndAMissingRootHasNone) {
  TempDir dir;
  write_file(dir / "2024", "not a folder");
  fs::create_directories(dir / "elsewhere" / "2023");
  fs::create_directory_symlink(dir / "elsewhere" / "2023", dir / "2025");
  fs::create_directories(dir / "Phone");
  fs::create_directory_symlink(dir / "elsewhere" / "2023", dir / "Phone" / "2023");
  // Left in place, "elsewhere" would count as a phone folder with a real year folder "2023" and
  // make the answer true. Removing it leaves both links dangling, and the folder comes back empty.
  fs::remove_all(dir / "elsewhere");
  fs::create_directories(dir / "elsewhere");
  // Comparing the result itself with false also fails when it holds an error, so no separate check
  // is needed.
  EXPECT_EQ(has_year_folders(dir.path()), false);
  EXPECT_EQ(has_year_folders(dir / "missing"), false);
}

// A phone folder that the user may not list (lost+found at the root of an ext4 drive) is passed
// over; a root that can't be listed is still an error.
TEST(YearFolders, APhoneFolderThatDeniesAccessIsPassedOverButARootThatDoesIsAnError) {
  TempDir dir;
  fs::create_directories(dir / "lost+found");
  fs::create_directories(dir / "Phone" / "2024");
  {
    // The block ends the life of the injected failures before the check with real permissions
    // below.
    glimmerbox_test::ReadFailures denied;
    denied.fail(platform::ReadCall::ListFolder, dir / "lost+found", EACCES);
    EXPECT_EQ(has_year_folders(dir.path()), true);
    // With Phone gone, the denied folder is the one left to search, and the answer must be a plain
    // false, not an error.
    fs::remove_all(dir / "Phone");
    EXPECT_EQ(has_year_folders(dir.path()), false);

    // EIO is not one of the two codes that is_access_denied accepts, so the same kind of folder
    // now fails the whole search, with its own path in the error.
    denied.fail(platform::ReadCall::ListFolder, dir / "Other", EIO);
    fs::create_directories(dir / "Other");
    const auto failed = has_year_folders(dir.path());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              io_error_at(dir / "Other", std::make_error_code(std::errc::io_error)));
    fs::remove_all(dir / "Other");

    // The same EACCES that was passed over for lost+found is an error here, because the root is
    // listed through entries_of.
    denied.fail(platform::ReadCall::ListFolder, dir.path(), EACCES);
    const auto found = has_year_folders(dir.path());
    ASSERT_FALSE(found);
    EXPECT_TRUE(found.error().is<CoreError::Io>());
  }
  // Root bypasses permission bits, so the listing would not be denied.
  if (::geteuid() != 0) {
    // The same with the folder's real permissions, where the user isn't root.
    fs::permissions(dir / "lost+found", fs::perms::none);
    const auto found = has_year_folders(dir.path());
    // The permissions are restored before the expectation so that the directory can be listed and
    // removed again whatever the result.
    fs::permissions(dir / "lost+found", fs::perms::owner_all);
    EXPECT_EQ(found, false);
  }
}

TEST(RecoveryRecords, JsonMembersComeInTheirFixedOrder) {
  // The values are given by position and all differ, so two swapped members would show in the
  // text.
  RecoveryReport report{1, 2, 3, 4, 5, std::nullopt, 6};
  EXPECT_EQ(json::dump_compact(to_json(report)),
            R"({"recovered_items":1,"recovered_other_files":2,"adopted_files":3,)"
            R"("recovered_waiting_files":4,"duplicate_copies":5,"set_aside":null,)"
            R"("unreadable_files":6})");
  report.set_aside = "/lib/.glimmerbox/backups/set-aside/library-20240601T120000.000Z";
  const RestoreView view{report, 7, 8, "the library didn't start"};
  EXPECT_EQ(json::dump_compact(to_json(view)),
            R"({"report":{"recovered_items":1,"recovered_other_files":2,"adopted_files":3,)"
            R"("recovered_waiting_files":4,"duplicate_copies":5,)"
            R"("set_aside":"/lib/.glimmerbox/backups/set-aside/library-20240601T120000.000Z",)"
            R"("unreadable_files":6},"removals_reapplied":7,"items_removed_again":8,)"
            R"("error":"the library didn't start"})");
  // A default view has no error, and the member must still appear as null instead of being left
  // out.
  EXPECT_EQ(json::dump_compact(to_json(RestoreView{})).find(R"("error":null)") != std::string::npos,
            true);
}

TEST(RecoveryRecords, IndexFilesAndExtensionsOfAPath) {
  const auto files = database_files("/lib/.glimmerbox/library.db");
  EXPECT_EQ(files[0], "/lib/.glimmerbox/library.db");
  EXPECT_EQ(files[1], "/lib/.glimmerbox/library.db-wal");
  EXPECT_EQ(files[2], "/lib/.glimmerbox/library.db-shm");
  EXPECT_EQ(files[3], "/lib/.glimmerbox/library.db-journal");
  EXPECT_EQ(restore_working_path("/x/library.db"), "/x/library.db.restoring");

  struct Case {
    const char* name;
    const char* media_type;  // nullptr: none
    const char* mime;
  };
  // The first nineteen names use each row of the extension table once, some with capitals to test
  // the lowering. The last name is split into two literals because a hex escape takes in all hex
  // digits that follow, and the "f" would become part of it.
  const std::vector<Case> cases = {
      {"a.jpg", "photo", "image/jpeg"},
      {"a.JPEG", "photo", "image/jpeg"},
      {"a.png", "photo", "image/png"},
      {"a.gif", "photo", "image/gif"},
      {"a.HeIc", "photo", "image/heic"},
      {"a.heif", "photo", "image/heif"},
      {"a.webp", "photo", "image/webp"},
      {"a.avif", "photo", "image/avif"},
      {"a.tif", "photo", "image/tiff"},
      {"a.tiff", "photo", "image/tiff"},
      {"a.dng", "photo", "image/x-adobe-dng"},
      {"a.bmp", "photo", "image/bmp"},
      {"a.MOV", "video", "video/quicktime"},
      {"a.mp4", "video", "video/mp4"},
      {"a.m4v", "video", "video/x-m4v"},
      {"a.3gp", "video", "video/3gpp"},
      {"a.mkv", "video", "video/x-matroska"},
      {"a.avi", "video", "video/x-msvideo"},
      {"a.webm", "video", "video/webm"},
      {"a.jpg.txt", nullptr, nullptr},
      {"jpg", nullptr, nullptr},
      {".jpg", nullptr, nullptr},
      {"a.", nullptr, nullptr},
      {"a.jp g", nullptr, nullptr},
      // Only ASCII letters are lowered: a dotted capital I is no "i".
      {"a.t\xc4\xb0"
       "f",
       nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto kind = media_type_of_extension(c.name);
    // Handled first because a null pointer must not reach the string_view comparisons below.
    if (c.media_type == nullptr) {
      EXPECT_FALSE(kind) << c.name;
      continue;
    }
    ASSERT_TRUE(kind) << c.name;
    EXPECT_EQ(kind->media_type, c.media_type) << c.name;
    EXPECT_EQ(kind->mime, c.mime) << c.name;
  }
}

TEST(RecoveryRecords, MonthFoldersBelongToTheirYear) {
  for (const char* name : {"2024-01", "2024-09", "2024-12", "2024-+5"}) {
    EXPECT_TRUE(is_month_folder_name("2024", name)) << name;
  }
  // Each name breaks one rule: month 0 or 13, a wrong length as in "2024-1" and "2024-005",
  // another year, an underscore as separator, a zero after the plus, or a first month character
  // that is neither a digit nor a plus.
  for (const char* name : {"2024-00", "2024-13", "2024-1", "2023-05", "2024-+0", "2024-a1",
                           "2024_05", "2024-005", "2024--1"}) {
    EXPECT_FALSE(is_month_folder_name("2024", name)) << name;
  }
}

}  // namespace
}  // namespace glimmerbox_core::index_backup
