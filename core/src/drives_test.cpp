/*
 * Tests the verdicts, the drive check and the search for a saved library on real temporary
 * folders, with FakeMounts supplying the mounts, file system names and volume ids. Mounting and
 * unmounting change only what the platform layer reports, so files stay in place until a test
 * moves them. The FindLibraryAgain fixture creates one library on a faked volume, and its tests
 * then move the drive, swap it or alter the saved location.
 */
#include "core/src/drives.h"

#include <gtest/gtest.h>

#include "core/src/layout.h"
#include "core/src/linux_texts.h"
#include "tests/support/fake_mounts.h"
#include "tests/support/temp_dir.h"

namespace glimmerbox_core::drives {
namespace {

using glimmerbox_test::FakeMounts;
using glimmerbox_test::TempDir;
using Kind = DriveVerdict::Kind;

// The mixed-case rows "NTFS3" and "MSDOS" hold the lookup to ignoring case, and the "udf" and
// "tmpfs" rows spell out the whole message, so a change to that text has to be made here too.
TEST(DriveRefusalText, MapsFileSystemNamesToVerdicts) {
  const std::string fat = std::string(linux_texts::kFat);
  const std::string network = std::string(linux_texts::kNetworkDrive);
  const struct {
    std::string_view name;
    bool network;
    DriveVerdict verdict;
  } cases[] = {
      {"ext4", false, {Kind::Fine, ""}},
      {"xfs", false, {Kind::Fine, ""}},
      {"btrfs", false, {Kind::Fine, ""}},
      {"f2fs", false, {Kind::Fine, ""}},
      {"zfs", false, {Kind::Fine, ""}},
      {"ntfs", false, {Kind::Fine, ""}},
      {"NTFS3", false, {Kind::Fine, ""}},
      {"exfat", false, {Kind::Warn, std::string(linux_texts::kExfat)}},
      {"vfat", false, {Kind::Refuse, fat}},
      {"MSDOS", false, {Kind::Refuse, fat}},
      {"", false, {Kind::Refuse, std::string(linux_texts::kNoFormatName)}},
      {"udf",
       false,
       {Kind::Refuse,
        "This drive is formatted as UDF. Glimmerbox needs ext4, btrfs, XFS or NTFS (or exFAT) "
        "for a library."}},
      {"tmpfs",
       false,
       {Kind::Refuse,
        "This drive is formatted as TMPFS. Glimmerbox needs ext4, btrfs, XFS or NTFS (or exFAT) "
        "for a library."}},
      // A network drive is refused whatever its file system.
      {"ext4", true, {Kind::Refuse, network}},
      {"", true, {Kind::Refuse, network}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(drive_refusal_text(c.name, c.network), c.verdict) << c.name;
  }
  // The FAT text has to keep this label with the single ellipsis character, not three dots.
  EXPECT_NE(fat.find("Format Partition\u2026,"), std::string::npos);
}

TEST(CheckDrive, GivesTheFactsAndVerdictOfTheFoldersDrive) {
  TempDir dir;
  for (const auto* name : {"exfat", "ntfs", "usb", "nfs", "sshfs", "fat", "blank"}) {
    std::filesystem::create_directories(dir / name / "photos");
  }
  FakeMounts mounts;
  // The id given here comes back with a prefix: "1234-ABCD" is expected as "uuid:1234-ABCD".
  mounts.mount(dir / "exfat", "exfat", "1234-ABCD");
  // As a FUSE driver mounts NTFS: the kernel says fuseblk, the volume says ntfs.
  mounts.mount(dir / "ntfs", "fuseblk", "0123456789ABCDEF", "ntfs");
  mounts.mount(dir / "nfs", "nfs4", std::nullopt);
  mounts.mount(dir / "sshfs", "fuse.sshfs", std::nullopt);
  mounts.mount(dir / "fat", "vfat", "ABCD-1234");
  // fuseblk over a device whose superblock can't be read.
  mounts.mount(dir / "blank", "fuseblk", std::nullopt, "");

  // The folder asked about lies one level below the mount point, so the facts have to come from
  // the mount that contains it.
  const auto exfat = check_drive(dir / "exfat" / "photos");
  ASSERT_TRUE(exfat);
  // The values follow DriveInfo's member order. The mount point is expected in canonical form, so
  // the comparison also holds when the temporary folder is reached through a symlink.
  EXPECT_EQ(*exfat, (DriveInfo{"exfat", "uuid:1234-ABCD", std::filesystem::canonical(dir / "exfat"),
                               std::string(linux_texts::kExfat), std::nullopt}));
  // Comparing the dumped string fixes the key order and the null for an absent value, which
  // comparing parsed objects could miss. The path and the warning are pasted in unescaped, so
  // neither may contain characters that JSON escapes.
  EXPECT_EQ(json::dump_compact(to_json(*exfat)),
            fmt::format("{{\"filesystem\":\"exfat\",\"volume_id\":\"uuid:1234-ABCD\","
                        "\"mount_point\":\"{}\",\"warning\":\"{}\",\"synced_by\":null}}",
                        std::filesystem::canonical(dir / "exfat").string(), linux_texts::kExfat));

  const auto ntfs = check_drive(dir / "ntfs");
  ASSERT_TRUE(ntfs);
  // The volume's own name wins over the kernel's "fuseblk", which is in none of the accepted lists
  // and would be refused.
  EXPECT_EQ(ntfs->filesystem, "ntfs");
  EXPECT_EQ(ntfs->volume_id, "uuid:0123456789ABCDEF");
  EXPECT_EQ(ntfs->warning, std::nullopt);
  EXPECT_EQ(check_drive(dir / "nfs").error(),
            CoreError::refused(std::string(linux_texts::kNetworkDrive)));
  // A FUSE mount isn't local by default: "fuse.sshfs" gets the network refusal, while the fuseblk
  // mount above passes.
  EXPECT_EQ(check_drive(dir / "sshfs" / "photos").error(),
            CoreError::refused(std::string(linux_texts::kNetworkDrive)));
  EXPECT_EQ(check_drive(dir / "fat").error(), CoreError::refused(std::string(linux_texts::kFat)));
  // The empty name has to survive as far as drive_refusal_text; falling back to "fuseblk" would
  // give the other-format text instead.
  EXPECT_EQ(check_drive(dir / "blank").error(),
            CoreError::refused(std::string(linux_texts::kNoFormatName)));
}

// A library on a removable drive, as the saved location knows it.
class FindLibraryAgain : public ::testing::Test {
 protected:
  // Mounting with this same id elsewhere is what makes it the same drive to the search.
  static constexpr const char* kVolume = "0123456789ABCDEF";

  // The volume is mounted before the library is created and its place taken, because the saved
  // folder is relative to the mount point: media/usb1/family/photos is saved as "family/photos".
  // The last assertion guards this, since the tests below depend on it.
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "media" / "usb1");
    std::filesystem::create_directories(dir_ / "media" / "usb2");
    mounts_.mount(dir_ / "media" / "usb1", "ntfs3", kVolume);
    auto layout = layout::create_library(dir_ / "media" / "usb1" / "family" / "photos");
    ASSERT_TRUE(layout) << layout.error().display();
    location_ = layout::library_place(*layout);
    ASSERT_EQ(location_.folder, std::filesystem::path("family/photos"));
  }

  // Unplugs the drive and plugs it in again at the other mount point.
  void move_drive_to_usb2() {
    // The rename carries the library's files over to usb2, replacing the empty folder there. usb1
    // is then made again without contents, so the old mount point still exists but the saved root
    // below it doesn't.
    mounts_.unmount(dir_ / "media" / "usb1");
    std::filesystem::remove(dir_ / "media" / "usb2");
    std::filesystem::rename(dir_ / "media" / "usb1", dir_ / "media" / "usb2");
    std::filesystem::create_directories(dir_ / "media" / "usb1");
    mounts_.mount(dir_ / "media" / "usb2", "ntfs3", kVolume);
  }

  // Members are destroyed in reverse order, so the faked mounts go before the folders they refer
  // to.
  TempDir dir_;
  FakeMounts mounts_;
  layout::LibraryLocation location_;
};

TEST_F(FindLibraryAgain, FindsItWhereItWas) {
  EXPECT_EQ(find_library_again(location_), LibrarySearch(Found{location_.root}));
  EXPECT_TRUE(library_drive_present(location_));
}

TEST_F(FindLibraryAgain, FindsItAtTheVolumesNewMountPoint) {
  move_drive_to_usb2();
  // location_ still names the root under usb1; the expected path joins the new mount point with
  // the saved "family/photos".
  const auto now = std::filesystem::canonical(dir_ / "media" / "usb2") / "family" / "photos";
  EXPECT_EQ(find_library_again(location_), LibrarySearch(Found{now}));
  EXPECT_TRUE(library_drive_present(location_));
  // The moved library must also open at the new place with the same id and pass its identity
  // check.
  auto opened = layout::open_library(now);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->library_id, location_.library_id);
  EXPECT_TRUE(layout::check_library_identity(*opened));
}

TEST_F(FindLibraryAgain, ReportsACopyOnAnotherVolumeAtTheSavedRoot) {
  // The drive goes; another disk holding a copy of the library comes in at the same place.
  mounts_.unmount(dir_ / "media" / "usb1");
  // With no mount for the saved volume the loop has nothing to try, yet the files are still on
  // disk, so the marker at the saved root matches and is reported as a copy.
  EXPECT_FALSE(library_drive_present(location_));
  EXPECT_EQ(find_library_again(location_), LibrarySearch(Missing{location_.root}));

  // A mounted drive with a different id changes neither answer, because the lookup goes by volume
  // id and not by mount point.
  mounts_.mount(dir_ / "media" / "usb1", "ntfs3", "FEDCBA9876543210");
  EXPECT_FALSE(library_drive_present(location_));
  EXPECT_EQ(find_library_again(location_), LibrarySearch(Missing{location_.root}));
}

TEST_F(FindLibraryAgain, MissesWhatIsNotThere) {
  // Same volume and folder but another id: the marker there is readable, yet it matches neither at
  // the mount point nor at the saved root, so no copy is reported either.
  auto other = location_;
  other.library_id = *parse_uuid_strict("0f6d1a54-9f4e-4d36-8c5e-2f1b8c2a7d10");
  EXPECT_EQ(find_library_again(other), LibrarySearch(Missing{}));

  // Renaming within the volume leaves the drive present while the library is missing, the case
  // that needs two separate functions.
  std::filesystem::rename(location_.root, dir_ / "media" / "usb1" / "renamed");
  EXPECT_EQ(find_library_again(location_), LibrarySearch(Missing{}));
  EXPECT_TRUE(library_drive_present(location_));
}

TEST_F(FindLibraryAgain, WithoutAVolumeLooksAtTheSavedRootOnly) {
  auto saved = location_;
  // Clearing the volume id alone is enough to skip the mount points, although the saved folder is
  // still set.
  saved.volume_id.reset();
  EXPECT_EQ(find_library_again(saved), LibrarySearch(Found{saved.root}));
  EXPECT_TRUE(library_drive_present(saved));
  move_drive_to_usb2();
  // The library now sits under usb2, but without a volume id nothing leads there.
  EXPECT_EQ(find_library_again(saved), LibrarySearch(Missing{}));
  EXPECT_FALSE(library_drive_present(saved));
}

TEST_F(FindLibraryAgain, FindsALibraryAtTheVolumesRoot) {
  std::filesystem::create_directories(dir_ / "media" / "card");
  mounts_.mount(dir_ / "media" / "card", "exfat", "1234-ABCD");
  auto layout = layout::create_library(dir_ / "media" / "card");
  ASSERT_TRUE(layout);
  const auto place = layout::library_place(*layout);
  // An empty folder is still a set value, unlike nullopt, so the search by volume is used.
  ASSERT_EQ(place.folder, std::filesystem::path());
  // Path comparison sees a trailing separator: "card/" would not equal "card", so this fails if
  // the empty folder is joined to the mount point.
  EXPECT_EQ(find_library_again(place),
            LibrarySearch(Found{std::filesystem::canonical(dir_ / "media" / "card")}));
}

}  // namespace
}  // namespace glimmerbox_core::drives
