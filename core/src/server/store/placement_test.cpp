#include "core/src/server/store/placement.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/src/base/utf8.h"
#include "core/src/server/store/files_fixture.h"

namespace glimmerbox_core::server::store {
namespace {

namespace fs = std::filesystem;

TEST(SafeFileName, NamesAreMadeSafe) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"IMG_0001.HEIC", "IMG_0001.HEIC"},
      {"", "unnamed"},
      {" .. . ", "unnamed"},
      {"a:b*c?.jpg", "a_b_c_.jpg"},
      {"tab\there\x7f.jpg", "tab_here_.jpg"},
      {"\xc2\x85next.jpg", "_next.jpg"},  // U+0085, a C1 control
      {"Äpfel \xe2\x80\x94 Zürich.jpg", "Äpfel \xe2\x80\x94 Zürich.jpg"},
      {"../../etc/passwd", "_.._etc_passwd"},
      {"CON.jpg", "_CON.jpg"},
      {"con.txt", "_con.txt"},
      {"Com3.jpg", "_Com3.jpg"},
      {"nul .png", "_nul .png"},
      {"CONOUT$.log", "_CONOUT$.log"},
      {"COM0.jpg", "COM0.jpg"},
      {"console.log", "console.log"},
      {"LPT10.txt", "LPT10.txt"},
  };
  for (const auto& [name, safe] : cases) {
    EXPECT_EQ(safe_file_name(name), safe) << name;
  }
}

TEST(SafeFileName, LongNamesKeepTheirExtension) {
  const std::string long_stem(196, 'a');
  EXPECT_EQ(safe_file_name(long_stem + ".jpg"), std::string(146, 'a') + ".jpg");
  // The cut part loses dots and spaces at its end.
  const std::string spaced = std::string(144, 'b') + " ." + std::string(50, 'c') + ".jpg";
  EXPECT_EQ(safe_file_name(spaced), std::string(144, 'b') + ".jpg");
  const std::string long_extension = std::string(120, 'd') + "." + std::string(80, 'e');
  EXPECT_EQ(safe_file_name(long_extension), long_extension.substr(0, 150));
  // Counted in characters, not bytes.
  std::string umlauts;
  for (int i = 0; i < 160; ++i) {
    umlauts += "ü";
  }
  const auto cut = safe_file_name(umlauts + ".jpg");
  EXPECT_EQ(utf8::count_scalars(cut), 150u);
  EXPECT_TRUE(cut.ends_with(".jpg"));
}

TEST(NumberedName, NumbersGoBeforeTheExtension) {
  EXPECT_EQ(numbered_name("IMG_0001.HEIC", 1), "IMG_0001.HEIC");
  EXPECT_EQ(numbered_name("IMG_0001.HEIC", 2), "IMG_0001 (2).HEIC");
  EXPECT_EQ(numbered_name("archive.tar.gz", 3), "archive.tar (3).gz");
  EXPECT_EQ(numbered_name("README", 2), "README (2)");
  EXPECT_EQ(numbered_name(".hidden", 2), ".hidden (2)");
}

TEST(EditedAndSidecarNames, TakeTheAssetsStemAndTheirOwnExtension) {
  EXPECT_EQ(edited_file_name("IMG_0001.HEIC", "FullSizeRender.jpg"), "IMG_0001_edited.jpg");
  EXPECT_EQ(edited_file_name("unnamed", "FullSizeRender.mov"), "unnamed_edited.mov");
  EXPECT_EQ(sidecar_file_name("IMG_0001.HEIC", "adjustment_data", "Adjustments.plist"),
            "IMG_0001.adjustment_data.plist");
  EXPECT_EQ(sidecar_file_name("IMG_0001.HEIC", "other", "notes"), "IMG_0001.other");
  EXPECT_EQ(edited_file_name("CON.HEIC", "x.jpg"), "_CON_edited.jpg");
}

TEST(PhoneFolderName, IsSafeAndNeverLooksLikeAYear) {
  EXPECT_EQ(phone_folder_name("Anna's phone"), "Anna's phone");
  EXPECT_EQ(phone_folder_name(""), "Phone");
  EXPECT_EQ(phone_folder_name(" ... "), "Phone");
  EXPECT_EQ(phone_folder_name("2024"), "2024 phone");
  EXPECT_EQ(phone_folder_name("aux"), "_aux");
  EXPECT_EQ(phone_folder_name("a/b"), "a_b");
  EXPECT_EQ(phone_folder_name(std::string(58, 'x') + " .yz"), std::string(58, 'x'));
}

TEST(Lowercase, CoversLettersBeyondAscii) {
  EXPECT_EQ(lowercase("Anna"), "anna");
  EXPECT_EQ(lowercase("ÄÖÜ"), "äöü");
  EXPECT_EQ(lowercase("ΣΟΦΊΑ"), "σοφία");
  EXPECT_EQ(lowercase("ДОМ"), "дом");
}

TEST(DatedFolder, UsesTheDateAsWrittenAndFallsBack) {
  EXPECT_EQ(dated_folder("2023-12-31T23:30:00-05:00", "2025-01-01T00:00:00Z"),
            fs::path("2023") / "2023-12");
  EXPECT_EQ(dated_folder("2024-03-01T00:30:00+02:00", "2025-01-01T00:00:00Z"),
            fs::path("2024") / "2024-03");
  EXPECT_EQ(dated_folder(std::nullopt, "2025-07-04T12:00:00Z"), fs::path("2025") / "2025-07");
  EXPECT_EQ(dated_folder("yesterday", "2025-07-04T12:00:00Z"), fs::path("2025") / "2025-07");
  EXPECT_EQ(dated_folder("0000-05-01T00:00:00Z", "2025-07-04T12:00:00Z"),
            fs::path("2025") / "2025-07");
  EXPECT_EQ(dated_folder("0001-05-01T00:00:00Z", "2025-07-04T12:00:00Z"),
            fs::path("0001") / "0001-05");
  // Neither parses: the current month.
  const auto now = dated_folder(std::nullopt, "not a time");
  EXPECT_EQ(now.begin()->native().size(), 4u);
}

TEST(IndexPaths, AreJoinedBySlashesAndOnlyPlainPathsPass) {
  EXPECT_EQ(index_path_text(fs::path("2024") / "2024-03" / "IMG_0001.HEIC"),
            "2024/2024-03/IMG_0001.HEIC");
  EXPECT_EQ(index_path_text(fs::path("a\xff") / "b"), "a\xef\xbf\xbd/b");
  EXPECT_TRUE(is_plain_relative_path(fs::path(".glimmerbox") / "sidecars" / "2024"));
  EXPECT_TRUE(is_plain_relative_path("Anna's phone"));
  for (const auto* unsafe : {"", "..", "a/../b", "/etc", "./a", "a/.", "C:\\Photos", "a\\..\\b"}) {
    EXPECT_FALSE(is_plain_relative_path(unsafe)) << unsafe;
  }
}

TEST(ResourcePlace, EachRoleHasItsFolderAndName) {
  const fs::path item = fs::path("Anna's phone") / "2024" / "2024-03";
  const fs::path dated = fs::path("2024") / "2024-03";
  const auto sidecars = fs::path(".glimmerbox") / "sidecars" / dated;
  using P = std::pair<fs::path, std::string>;
  EXPECT_EQ(resource_place(ResourceRole::Original, "IMG_0001.HEIC", "IMG_0001.HEIC", item, dated),
            (P{item, "IMG_0001.HEIC"}));
  EXPECT_EQ(resource_place(ResourceRole::LiveVideo, "IMG_0001.MOV", "IMG_0001.HEIC", item, dated),
            (P{item, "IMG_0001.MOV"}));
  EXPECT_EQ(
      resource_place(ResourceRole::Edited, "FullSizeRender.jpg", "IMG_0001.HEIC", item, dated),
      (P{item, "IMG_0001_edited.jpg"}));
  EXPECT_EQ(resource_place(ResourceRole::EditedLiveVideo, "FullSizeRender.mov", "IMG_0001.HEIC",
                           item, dated),
            (P{item, "IMG_0001_edited.mov"}));
  EXPECT_EQ(resource_place(ResourceRole::AdjustmentData, "Adjustments.plist", "IMG_0001.HEIC", item,
                           dated),
            (P{sidecars, "IMG_0001.adjustment_data.plist"}));
  EXPECT_EQ(resource_place(ResourceRole::Other, "x.bin", "IMG_0001.HEIC", item, dated),
            (P{sidecars, "IMG_0001.other.bin"}));
}

class MoveIntoLibraryTest : public FilesTest {
 protected:
  fs::path waiting_file(std::string_view content) {
    const auto path = library_.root() / ".glimmerbox" / "incoming" / "blobs" / "w";
    glimmerbox_test::write_file(path, content);
    return path;
  }
};

TEST_F(MoveIntoLibraryTest, ATakenNameIsNumberedAndNoFileIsReplaced) {
  const fs::path folder = fs::path("2024") / "2024-03";
  EXPECT_EQ(*move_into_library(library_.layout(), waiting_file("one"), folder, "IMG_0001.HEIC"),
            folder / "IMG_0001.HEIC");
  EXPECT_EQ(*move_into_library(library_.layout(), waiting_file("two"), folder, "IMG_0001.HEIC"),
            folder / "IMG_0001 (2).HEIC");
  EXPECT_EQ(*move_into_library(library_.layout(), waiting_file("three"), folder, "README"),
            folder / "README");
  EXPECT_EQ(*move_into_library(library_.layout(), waiting_file("four"), folder, "README"),
            folder / "README (2)");
  EXPECT_EQ(glimmerbox_test::read_file(library_.root() / folder / "IMG_0001.HEIC"), "one");
  EXPECT_EQ(glimmerbox_test::read_file(library_.root() / folder / "IMG_0001 (2).HEIC"), "two");
}

TEST_F(MoveIntoLibraryTest, AReservedNameIsMadeSafe) {
  const fs::path folder = fs::path("2024") / "2024-03";
  EXPECT_EQ(*move_into_library(library_.layout(), waiting_file("x"), folder, "CON.jpg"),
            folder / "_CON.jpg");
  EXPECT_EQ(*move_into_library(library_.layout(), waiting_file("y"), folder, "../../evil.jpg"),
            folder / "_.._evil.jpg");
}

TEST_F(MoveIntoLibraryTest, AFolderThatWouldLeaveTheLibraryIsRefused) {
  const auto source = waiting_file("x");
  for (const auto* folder : {"..", "../outside", "/tmp", "a/../../b", ""}) {
    auto refused = move_into_library(library_.layout(), source, folder, "x.jpg");
    ASSERT_FALSE(refused) << folder;
    EXPECT_EQ(refused.error(),
              CoreError::invalid_input(fmt::format("unsafe library folder: {}", folder)));
  }
  EXPECT_TRUE(fs::exists(source));
  EXPECT_FALSE(fs::exists(library_.root().parent_path() / "outside"));
}

TEST_F(MoveIntoLibraryTest, AMissingWaitingFileIsAnErrorAtTheTarget) {
  const fs::path folder = fs::path("2024") / "2024-03";
  auto failed = move_into_library(library_.layout(), library_.root() / "nothing", folder, "a.jpg");
  ASSERT_FALSE(failed);
  ASSERT_TRUE(failed.error().is<CoreError::Io>());
  EXPECT_EQ(failed.error().as<CoreError::Io>().path, library_.root() / folder / "a.jpg");
}

}  // namespace
}  // namespace glimmerbox_core::server::store
