#include "core/src/index_restore.h"

#include <unistd.h>

#include <gtest/gtest.h>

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
  fs::remove_all(dir / "elsewhere");
  fs::create_directories(dir / "elsewhere");
  EXPECT_EQ(has_year_folders(dir.path()), false);
  EXPECT_EQ(has_year_folders(dir / "missing"), false);
}

TEST(YearFolders, AFolderThatCantBeListedIsAnError) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root can list any folder";
  }
  TempDir dir;
  fs::create_directories(dir / "Phone");
  fs::permissions(dir / "Phone", fs::perms::none);
  const auto found = has_year_folders(dir.path());
  fs::permissions(dir / "Phone", fs::perms::owner_all);
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().is<CoreError::Io>());
}

}  // namespace
}  // namespace glimmerbox_core::index_backup
