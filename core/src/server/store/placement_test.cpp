/*
 * Checks how a library's files and folders get their names and places, from plain string rules up
 * to real moves on disk. The first tests call the naming functions directly: a name is made safe,
 * then numbered or turned into an edited or sidecar name, and the expected strings show where each
 * cut falls. The next ones cover dates, index paths and the folder rules that keep an item's
 * folders apart from the sidecars tree. The last ones go through move_into_library, which brings
 * names and folders together, on a library from the FilesTest fixture.
 */
#include "core/src/server/store/placement.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/src/base/utf8.h"
#include "core/src/server/store/files_fixture.h"
#include "tests/support/env.h"
#include "tests/support/temp_dir.h"

namespace glimmerbox_core::server::store {
namespace {

namespace fs = std::filesystem;

TEST(SafeFileName, NamesAreMadeSafe) {
  // In "../../etc/passwd" the two leading dots go and each slash becomes an underscore, which
  // leaves "_.._etc_passwd"; dots further in may stay. Device names get an underscore in front
  // whatever their case, and with an extension or a space after them, as in "nul .png". COM0,
  // LPT10 and console only resemble device names and come out unchanged.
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
  // The limit is 150 characters, extension included: of 196 + 4 characters the stem keeps 150 - 4
  // = 146.
  EXPECT_EQ(safe_file_name(long_stem + ".jpg"), std::string(146, 'a') + ".jpg");
  // The cut part loses dots and spaces at its end.
  const std::string spaced = std::string(144, 'b') + " ." + std::string(50, 'c') + ".jpg";
  // The stem is cut to 146 characters, 144 b's and " .", and then loses those last two, so the
  // result has 148 characters rather than 150.
  EXPECT_EQ(safe_file_name(spaced), std::string(144, 'b') + ".jpg");
  const std::string long_extension = std::string(120, 'd') + "." + std::string(80, 'e');
  // An extension of 81 characters with its dot isn't kept whole. The name is cut at its end like
  // one without an extension: 120 d's, the dot and 29 e's.
  EXPECT_EQ(safe_file_name(long_extension), long_extension.substr(0, 150));
  // Counted in characters, not bytes (200 bytes of umlauts that fit in one name on disk).
  std::string umlauts;
  for (int i = 0; i < 100; ++i) {
    umlauts += "ü";
  }
  // The input has 164 characters. The cut keeps 100 umlauts, 46 a's and ".jpg", which is 150
  // characters in 250 bytes, so the limit of 255 bytes plays no part here.
  const auto cut = safe_file_name(umlauts + std::string(60, 'a') + ".jpg");
  EXPECT_EQ(utf8::count_scalars(cut), 150u);
  EXPECT_TRUE(cut.ends_with(".jpg"));
}

// std::string's fill constructor repeats a single char, which can't hold a character of several
// bytes; this repeats a whole UTF-8 sequence. Zero times gives an empty string.
std::string repeated(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) {
    out += text;
  }
  return out;
}

// Every name that reaches the disk, made from names a manifest accepts: within 255 bytes of
// valid UTF-8, cut at a character boundary, and really created in a folder on this machine's
// disk. ASCII names come out as they always have.
TEST(NamesOnDisk, FitInOneNameOfTheFileSystem) {
  const std::string cjk = "写";   // 3 bytes
  const std::string emoji = "😀";  // 4 bytes
  // 90 characters lie well under the limit of 150, but their 270 bytes exceed 255, so the byte
  // limit alone forces the cut. The 70 emoji, at 280 bytes, do the same.
  const std::string cjk_90 = repeated(cjk, 90);
  const std::string emoji_70 = repeated(emoji, 70);
  const std::string long_extension = "x." + repeated(cjk, 100);
  // The made name is computed when the table is built, so the loop needs no knowledge of which
  // function made it. The folder flag decides whether the name is tried with mkdir or open.
  struct Case {
    std::string what;
    std::string made;
    std::string expected;
    bool folder = false;
  };
  // Each expected count is the number of whole characters that fit beside the fixed parts. For
  // "cjk.jpg (12)", " (12)" and ".jpg" take 9 of 255 bytes, and 246 / 3 leaves 82 characters. For
  // "emoji.HEIC", 250 / 4 gives 62, with two bytes unused rather than a split character. An edited
  // name too long for "_edited" gets "_e" (249 + 6 = 255 bytes), and a long sidecar name drops its
  // kind. A number is added after the cut to 150 characters, so "ascii 200 (12)" has 155.
  const std::vector<Case> cases = {
      {"cjk", safe_file_name(cjk_90), repeated(cjk, 85)},
      {"cjk.jpg", safe_file_name(cjk_90 + ".jpg"), repeated(cjk, 83) + ".jpg"},
      {"emoji", safe_file_name(emoji_70), repeated(emoji, 63)},
      {"emoji.HEIC", safe_file_name(emoji_70 + ".HEIC"), repeated(emoji, 62) + ".HEIC"},
      {"mixed, the cut ends at a space",
       safe_file_name(std::string(11, 'a') + repeated(cjk, 79) + " " + repeated(cjk, 5) + ".jpg"),
       std::string(11, 'a') + repeated(cjk, 79) + ".jpg"},
      {"over 150 characters and 255 bytes", safe_file_name(repeated("ü", 200) + ".png"),
       repeated("ü", 125) + ".png"},
      {"a long extension", safe_file_name(long_extension), "x." + repeated(cjk, 84)},
      {"cjk (2)", numbered_name(safe_file_name(cjk_90), 2), repeated(cjk, 83) + " (2)"},
      {"cjk.jpg (12)", numbered_name(safe_file_name(cjk_90 + ".jpg"), 12),
       repeated(cjk, 82) + " (12).jpg"},
      {"emoji.HEIC (12)", numbered_name(safe_file_name(emoji_70 + ".HEIC"), 12),
       repeated(emoji, 61) + " (12).HEIC"},
      {"a long extension (12)", numbered_name(safe_file_name(long_extension), 12),
       "x (12)." + repeated(cjk, 82)},
      {"edited", edited_file_name(cjk_90 + ".HEIC", "FullSizeRender.jpg"),
       repeated(cjk, 83) + "_e.jpg"},
      {"sidecar", sidecar_file_name(emoji_70 + ".HEIC", "adjustment_data", "Adjustments.plist"),
       repeated(emoji, 62) + ".plist"},
      {"phone folder", numbered_folder_name(phone_folder_name(emoji_70), kMaxNumberedNames),
       repeated(emoji, 60) + " (10000)", true},
      {"cjk phone folder", numbered_folder_name(phone_folder_name(cjk_90), 12),
       repeated(cjk, 60) + " (12)", true},
      // ASCII, as before.
      {"ascii", safe_file_name("IMG_0001.HEIC"), "IMG_0001.HEIC"},
      {"ascii (12)", numbered_name(safe_file_name("IMG_0001.HEIC"), 12), "IMG_0001 (12).HEIC"},
      {"ascii 200", safe_file_name(std::string(196, 'a') + ".jpg"), std::string(146, 'a') + ".jpg"},
      {"ascii 200 (12)", numbered_name(safe_file_name(std::string(196, 'a') + ".jpg"), 12),
       std::string(146, 'a') + " (12).jpg"},
      {"ascii 150 without extension (12)", numbered_name(safe_file_name(std::string(150, 'b')), 12),
       std::string(150, 'b') + " (12)"},
      {"ascii long extension (12)",
       numbered_name(safe_file_name(std::string(120, 'd') + "." + std::string(80, 'e')), 12),
       std::string(120, 'd') + " (12)." + std::string(29, 'e')},
      {"ascii edited", edited_file_name("IMG_0001.HEIC", "FullSizeRender.jpg"),
       "IMG_0001_edited.jpg"},
      {"ascii sidecar", sidecar_file_name("IMG_0001.HEIC", "other", "x.bin"), "IMG_0001.other.bin"},
      {"ascii phone folder", numbered_folder_name(phone_folder_name("Anna's phone"), 12),
       "Anna's phone (12)", true},
      {"ascii phone folder, first", numbered_folder_name(phone_folder_name("Anna.b"), 1), "Anna.b",
       true},
  };
  // All names are created in this one folder. Both mkdir and O_EXCL fail on a name that exists, so
  // a new case needs a result that differs from the others.
  glimmerbox_test::TempDir disk;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.made, c.expected);
    EXPECT_LE(c.made.size(), kMaxNameBytes);
    EXPECT_TRUE(utf8::is_valid(c.made));
    const auto path = disk.path() / c.made;
    const int made = c.folder ? ::mkdir(path.c_str(), 0700)
                              : ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    // mkdir returns 0 and open a descriptor on success, and both return -1 on failure, so one
    // comparison serves both.
    EXPECT_GE(made, 0) << std::strerror(errno);
    // Only open gives a descriptor to close. The 0 from mkdir is a status, and closing it would
    // close standard input.
    if (!c.folder && made >= 0) {
      ::close(made);
    }
  }
}

TEST(NumberedName, NumbersGoBeforeTheExtension) {
  // Number 1 stands for the plain name, so numbering becomes visible from 2 on.
  EXPECT_EQ(numbered_name("IMG_0001.HEIC", 1), "IMG_0001.HEIC");
  EXPECT_EQ(numbered_name("IMG_0001.HEIC", 2), "IMG_0001 (2).HEIC");
  // Only the last dot starts the extension, and a dot at the very start, as in ".hidden" below,
  // starts none.
  EXPECT_EQ(numbered_name("archive.tar.gz", 3), "archive.tar (3).gz");
  EXPECT_EQ(numbered_name("README", 2), "README (2)");
  EXPECT_EQ(numbered_name(".hidden", 2), ".hidden (2)");
}

TEST(EditedAndSidecarNames, TakeTheAssetsStemAndTheirOwnExtension) {
  EXPECT_EQ(edited_file_name("IMG_0001.HEIC", "FullSizeRender.jpg"), "IMG_0001_edited.jpg");
  EXPECT_EQ(edited_file_name("unnamed", "FullSizeRender.mov"), "unnamed_edited.mov");
  EXPECT_EQ(sidecar_file_name("IMG_0001.HEIC", "adjustment_data", "Adjustments.plist"),
            "IMG_0001.adjustment_data.plist");
  // A resource without an extension of its own gives the sidecar none; the asset's HEIC isn't used
  // in its place.
  EXPECT_EQ(sidecar_file_name("IMG_0001.HEIC", "other", "notes"), "IMG_0001.other");
  // The stem is the one of the safe name, so the underscore of a device name is carried into the
  // edited name.
  EXPECT_EQ(edited_file_name("CON.HEIC", "x.jpg"), "_CON_edited.jpg");
}

TEST(PhoneFolderName, IsSafeAndNeverLooksLikeAYear) {
  EXPECT_EQ(phone_folder_name("Anna's phone"), "Anna's phone");
  EXPECT_EQ(phone_folder_name(""), "Phone");
  EXPECT_EQ(phone_folder_name(" ... "), "Phone");
  // Dated folders begin with a year of four digits, so a phone called "2024" would otherwise share
  // its folder with the photos of that year.
  EXPECT_EQ(phone_folder_name("2024"), "2024 phone");
  EXPECT_EQ(phone_folder_name("aux"), "_aux");
  EXPECT_EQ(phone_folder_name("a/b"), "a_b");
  // Folder names are cut to 60 characters: 58 x's and " ." remain, and then the space and the dot
  // at the end are dropped.
  EXPECT_EQ(phone_folder_name(std::string(58, 'x') + " .yz"), std::string(58, 'x'));
}

TEST(Lowercase, CoversLettersBeyondAscii) {
  EXPECT_EQ(lowercase("Anna"), "anna");
  EXPECT_EQ(lowercase("ÄÖÜ"), "äöü");
  EXPECT_EQ(lowercase("ΣΟΦΊΑ"), "σοφία");
  EXPECT_EQ(lowercase("ДОМ"), "дом");
}

TEST(DatedFolder, UsesTheDateAsWrittenAndFallsBack) {
  // In UTC this moment is 04:30 on 1 January 2024, yet the folder is 2023-12: the offset isn't
  // applied. The next case goes the other way, as its UTC date is still 29 February.
  EXPECT_EQ(dated_folder("2023-12-31T23:30:00-05:00", "2025-01-01T00:00:00Z"),
            fs::path("2023") / "2023-12");
  EXPECT_EQ(dated_folder("2024-03-01T00:30:00+02:00", "2025-01-01T00:00:00Z"),
            fs::path("2024") / "2024-03");
  EXPECT_EQ(dated_folder(std::nullopt, "2025-07-04T12:00:00Z"), fs::path("2025") / "2025-07");
  EXPECT_EQ(dated_folder("yesterday", "2025-07-04T12:00:00Z"), fs::path("2025") / "2025-07");
  // Year 0000 counts as no date and falls back to the second argument, while 0001 is the earliest
  // year tested that is taken.
  EXPECT_EQ(dated_folder("0000-05-01T00:00:00Z", "2025-07-04T12:00:00Z"),
            fs::path("2025") / "2025-07");
  EXPECT_EQ(dated_folder("0001-05-01T00:00:00Z", "2025-07-04T12:00:00Z"),
            fs::path("0001") / "0001-05");
  // Neither parses: the current month.
  const auto now = dated_folder(std::nullopt, "not a time");
  // The result depends on the clock, so only the length of the year's component is checked, not
  // its value.
  EXPECT_EQ(now.begin()->native().size(), 4u);
}

TEST(IndexPaths, AreJoinedBySlashesAndOnlyPlainPathsPass) {
  EXPECT_EQ(index_path_text(fs::path("2024") / "2024-03" / "IMG_0001.HEIC"),
            "2024/2024-03/IMG_0001.HEIC");
  // A byte that isn't valid UTF-8 becomes U+FFFD (EF BF BD), so the text of an index path is valid
  // UTF-8 even when the name on disk isn't.
  EXPECT_EQ(index_path_text(fs::path("a\xff") / "b"), "a\xef\xbf\xbd/b");
  EXPECT_TRUE(is_plain_relative_path(fs::path(".glimmerbox") / "sidecars" / "2024"));
  EXPECT_TRUE(is_plain_relative_path("Anna's phone"));
  // A backslash or a drive letter is refused too, although POSIX would take such text as one
  // ordinary file name; the empty path is refused as well.
  for (const auto* unsafe : {"", "..", "a/../b", "/etc", "./a", "a/.", "C:\\Photos", "a\\..\\b"}) {
    EXPECT_FALSE(is_plain_relative_path(unsafe)) << unsafe;
  }
}

TEST(ResourcePlace, EachRoleHasItsFolderAndName) {
  const fs::path item = fs::path("Anna's phone") / "2024" / "2024-03";
  const fs::path dated = fs::path("2024") / "2024-03";
  // Sidecars lie under the date alone, without the phone's folder that the item's own path has.
  const auto sidecars = fs::path(".glimmerbox") / "sidecars" / dated;
  using P = std::pair<fs::path, std::string>;
  EXPECT_EQ(resource_place(ResourceRole::Original, "IMG_0001.HEIC", "IMG_0001.HEIC", item, dated),
            (P{item, "IMG_0001.HEIC"}));
  // A live video keeps its own file name, as the original does. The roles below take the stem of
  // the original's name instead, so "FullSizeRender" never reaches the disk.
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

TEST(PlacementFolders, OnlyTheSidecarsTreeMayBeginWithADot) {
  const fs::path dated = fs::path("2024") / "2024-03";
  for (const auto& folder : {dated, "Anna's phone" / dated, "a.b" / dated}) {
    EXPECT_TRUE(is_item_folder(folder)) << folder;
    EXPECT_TRUE(is_placement_folder(folder)) << folder;
  }
  // The two checks differ on the sidecars tree: it can hold placed files, but no item may have its
  // folder there.
  EXPECT_FALSE(is_item_folder(sidecars_folder() / dated));
  EXPECT_TRUE(is_placement_folder(sidecars_folder() / dated));
  // The sidecars folder itself is refused, since a placement needs a folder below it, and so is a
  // component with a leading dot further down in that tree.
  for (const auto& folder :
       {".glimmerbox" / dated, "x/.hidden" / dated, ".hidden" / dated, ".glimmerbox/thumbs" / dated,
        sidecars_folder(), sidecars_folder() / ".x" / dated, fs::path("../x") / dated,
        fs::path("/tmp") / dated}) {
    EXPECT_FALSE(is_placement_folder(folder)) << folder;
    EXPECT_FALSE(check_item_folder(folder)) << folder;
  }
}

class MoveIntoLibraryTest : public FilesTest {
 protected:
  // Every call writes the same path, so a test can have only one waiting file at a time and must
  // move it before asking for the next.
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
  // The contents are read back because the returned paths alone wouldn't show whether the second
  // move had overwritten the first file.
  EXPECT_EQ(glimmerbox_test::read_file(library_.root() / folder / "IMG_0001.HEIC"), "one");
  EXPECT_EQ(glimmerbox_test::read_file(library_.root() / folder / "IMG_0001 (2).HEIC"), "two");
}

// The folders made for a sidecar lie in the metadata folder and are this user's alone; an item's
// folders follow the umask, as the user's other files do.
TEST_F(MoveIntoLibraryTest, SidecarFoldersArePrivateWhileItemFoldersFollowTheUmask) {
  // With a umask of 0 nothing is masked, so a folder shows 0700 only if that mode was asked for.
  // Under a umask of 077 both kinds would look private.
  const glimmerbox_test::ScopedUmask umask(0);
  const fs::path dated = fs::path("2024") / "2024-03";
  ASSERT_TRUE(move_into_library(library_.layout(), waiting_file("photo"), dated, "a.jpg"));
  ASSERT_TRUE(move_into_library(library_.layout(), waiting_file("sidecar"),
                                sidecars_folder() / dated, "a"));
  EXPECT_EQ(glimmerbox_test::mode_of(library_.root() / "2024"), 0777u);
  EXPECT_EQ(glimmerbox_test::mode_of(library_.root() / dated), 0777u);
  EXPECT_EQ(glimmerbox_test::mode_of(library_.root() / sidecars_folder() / "2024"), 0700u);
  EXPECT_EQ(glimmerbox_test::mode_of(library_.root() / sidecars_folder() / dated), 0700u);
}

// The raw name is passed in on purpose: move_into_library makes it safe itself, so
// "../../evil.jpg" ends up inside the folder it was given.
TEST_F(MoveIntoLibraryTest, AReservedNameIsMadeSafe) {
  const fs::path folder = fs::path("2024") / "2024-03";
  EXPECT_EQ(*move_into_library(library_.layout(), waiting_file("x"), folder, "CON.jpg"),
            folder / "_CON.jpg");
  EXPECT_EQ(*move_into_library(library_.layout(), waiting_file("y"), folder, "../../evil.jpg"),
            folder / "_.._evil.jpg");
}

TEST_F(MoveIntoLibraryTest, AFolderThatWouldLeaveTheLibraryIsRefused) {
  // One waiting file serves all the rounds, which works only because a refusal leaves it in place,
  // as the check after the loop confirms.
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

TEST_F(MoveIntoLibraryTest, AFolderWithAComponentThatBeginsWithADotIsRefused) {
  const auto source = waiting_file("x");
  for (const auto* folder : {".glimmerbox/2024/2024-03", "x/.hidden/2024/2024-03"}) {
    auto refused = move_into_library(library_.layout(), source, folder, "x.jpg");
    ASSERT_FALSE(refused) << folder;
    EXPECT_EQ(refused.error(),
              CoreError::invalid_input(fmt::format("unsafe library folder: {}", folder)));
  }
  EXPECT_TRUE(fs::exists(source));
  // The refusal comes before any folder is made, so nothing of the refused paths is left in the
  // library.
  EXPECT_FALSE(fs::exists(library_.root() / ".glimmerbox" / "2024"));
  EXPECT_FALSE(fs::exists(library_.root() / "x"));
  // The same source then moves into the sidecars tree, which shows that the folder, and not the
  // waiting file, caused the refusals.
  const auto sidecars = sidecars_folder() / "2024" / "2024-03";
  EXPECT_EQ(*move_into_library(library_.layout(), source, sidecars, "a.plist"),
            sidecars / "a.plist");
}

TEST_F(MoveIntoLibraryTest, AMissingWaitingFileIsAnErrorAtTheTarget) {
  const fs::path folder = fs::path("2024") / "2024-03";
  auto failed = move_into_library(library_.layout(), library_.root() / "nothing", folder, "a.jpg");
  ASSERT_FALSE(failed);
  ASSERT_TRUE(failed.error().is<CoreError::Io>());
  // The error carries the full path of the target under the library's root, not the path of the
  // source that is missing.
  EXPECT_EQ(failed.error().as<CoreError::Io>().path, library_.root() / folder / "a.jpg");
}

}  // namespace
}  // namespace glimmerbox_core::server::store
