/*
 * Checks the mount table parser on literal text, then the drive queries twice: against the mounts
 * of the machine that runs the test, and against entries added through FakeMounts. The first kind
 * can't know the values in advance, so it compares the answers of different functions with each
 * other. The second kind sets device ids and file system names itself and expects them back
 * exactly. Folders are real ones below a TempDir, because paths are resolved through links before
 * a mount is looked up.
 */
#include <gtest/gtest.h>

#include "core/src/platform/drives.h"
#include "core/src/platform/files.h"
#include "tests/support/fake_mounts.h"
#include "tests/support/temp_dir.h"

namespace glimmerbox_core::platform {
namespace {

using glimmerbox_test::FakeMounts;
using glimmerbox_test::TempDir;

TEST(Mountinfo, ReadsFieldsAndUndoesEscapes) {
  const auto table = parse_mountinfo(
      "32 2 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "90 32 8:17 / /media/anna/My\\040Photos rw shared:48 master:1 - fuseblk /dev/sdb1 rw\n"
      "91 32 0:50 / /mnt/back\\134slash rw - nfs4 server:/export rw\n"
      "garbage line\n"
      "92 32 0:51 / /mnt/short rw -\n");
  // Three of the five lines become entries. "garbage line" has none of the fields, and the last
  // line stops after its separator dash, with no type or source; both are dropped without spoiling
  // their neighbours.
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0].mount_point, "/");
  EXPECT_EQ(table[0].fs_type, "ext4");
  EXPECT_EQ(table[0].source, "/dev/vda");
  EXPECT_EQ(table[0].major, 254u);
  // Octal 040 is 32, a space, and octal 134 is 92, a backslash.
  EXPECT_EQ(table[1].mount_point, "/media/anna/My Photos");
  EXPECT_EQ(table[1].fs_type, "fuseblk");
  EXPECT_EQ(table[1].minor, 17u);
  EXPECT_EQ(table[2].mount_point, "/mnt/back\\slash");
  EXPECT_EQ(table[2].source, "server:/export");
}

TEST(DriveFacts, OfThisMachinesDiskMatchTheMountTable) {
  TempDir dir;
  const auto facts = drive_facts(dir.path());
  ASSERT_TRUE(facts) << facts.error().error.message();
  // None of these three folders exists, so the answer has to come from the nearest existing one,
  // the temporary folder.
  const auto mount_point = volume_mount_point_of(dir / "not" / "there" / "yet");
  ASSERT_TRUE(mount_point);
  EXPECT_EQ(facts->mount_point, *mount_point);
  EXPECT_FALSE(facts->filesystem.empty());
  EXPECT_EQ(facts->volume_id, volume_guid_of(facts->mount_point));
  if (facts->volume_id) {
    EXPECT_TRUE(facts->volume_id->starts_with("uuid:"));
    const auto places = volume_mount_points(*facts->volume_id);
    ASSERT_TRUE(places);
    EXPECT_NE(std::find(places->begin(), places->end(), facts->mount_point), places->end());
  }
  EXPECT_GT(*disk_size(dir.path()), 0u);
  EXPECT_LE(*free_space(dir.path()), *disk_size(dir.path()));
  EXPECT_EQ(volume_mount_point_of("").error().error, PlatformErrc::EmptyPath);
}

TEST(DriveFacts, FollowTheMountTable) {
  TempDir dir;
  std::filesystem::create_directories(dir / "usb" / "photos");
  std::filesystem::create_directories(dir / "share");
  std::filesystem::create_directories(dir / "second");
  FakeMounts mounts;
  mounts.mount(dir / "usb", "fuseblk", "0123456789ABCDEF");
  mounts.mount(dir / "second", "ntfs3", "0123456789ABCDEF");
  mounts.mount(dir / "share", "nfs4", std::nullopt);

  const auto usb = drive_facts(dir / "usb" / "photos");
  ASSERT_TRUE(usb);
  EXPECT_EQ(usb->mount_point, std::filesystem::canonical(dir / "usb"));
  EXPECT_EQ(usb->filesystem, "fuseblk");  // what the fake superblock says
  EXPECT_EQ(usb->volume_id, "uuid:0123456789ABCDEF");
  EXPECT_FALSE(usb->network);

  const auto share = drive_facts(dir / "share");
  ASSERT_TRUE(share);
  EXPECT_TRUE(share->network);
  EXPECT_EQ(share->volume_id, std::nullopt);

  // Links resolve to the mount they lead into.
  std::filesystem::create_directory_symlink(dir / "usb" / "photos", dir / "link");
  EXPECT_EQ(*volume_mount_point_of(dir / "link"), std::filesystem::canonical(dir / "usb"));

  EXPECT_EQ(*volume_mount_points("uuid:0123456789ABCDEF"),
            (std::vector{std::filesystem::canonical(dir / "usb"),
                         std::filesystem::canonical(dir / "second")}));
  // An unknown or malformed id is a successful, empty answer, not an error.
  EXPECT_TRUE(volume_mount_points("uuid:nothing-of-that-name")->empty());
  EXPECT_TRUE(volume_mount_points("not a volume id")->empty());

  // Another volume at the same place hides the first; unplugging takes both away.
  mounts.mount(dir / "usb", "ext4", "other");
  EXPECT_EQ(volume_guid_of(std::filesystem::canonical(dir / "usb")), "uuid:other");
  mounts.unmount(dir / "usb");
  EXPECT_EQ(volume_guid_of(std::filesystem::canonical(dir / "usb")), std::nullopt);
  // Two places carried this id; with usb gone, second remains.
  EXPECT_EQ(volume_mount_points("uuid:0123456789ABCDEF")->size(), 1u);
}

}  // namespace
}  // namespace glimmerbox_core::platform
