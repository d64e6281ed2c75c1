/*
 * Exercises protect and unprotect together with the user's key file: a round trip and a second
 * user, blobs changed or cut short, a damaged key file, and a key file opened to other accounts.
 * Each test begins with a UserDirs, which the first one also uses to switch between two users.
 */
#include "core/src/key_protection.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/src/hash.h"
#include "core/src/log.h"
#include "core/src/platform/files.h"
#include "tests/support/env.h"
#include "tests/support/temp_dir.h"

namespace glimmerbox_core::key_protection {
namespace {

using glimmerbox_test::read_file;
using glimmerbox_test::UserDirs;
using glimmerbox_test::write_file;

const std::vector<std::uint8_t> kSecret(32, 0x5a);

TEST(KeyProtection, BlobOpensForTheSameUserOnly) {
  UserDirs dirs;
  const auto blob = protect(kSecret);
  ASSERT_TRUE(blob) << blob.error().display();
  ASSERT_EQ(blob->size(), 4 + 12 + kSecret.size() + 16);
  EXPECT_EQ(std::string(blob->begin(), blob->begin() + 4), "GXP1");
  // Not even the first 8 bytes of the secret may show up in the blob.
  EXPECT_EQ(std::search(blob->begin(), blob->end(), kSecret.begin(), kSecret.begin() + 8),
            blob->end());

  const auto opened = unprotect(*blob);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(std::ranges::equal(opened->bytes(), kSecret));
  EXPECT_NE(*protect(kSecret), *blob);  // a fresh nonce every time

  dirs.use_other_user();
  const auto other = unprotect(*blob);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "it was protected with another user's key, or it was changed");

  // Going back to the first user shows that the refusal came from the key and that the blob itself
  // is still good.
  dirs.use_first_user();
  EXPECT_TRUE(unprotect(*blob));
}

TEST(KeyProtection, AlteredOrForeignBytesDoNotOpen) {
  UserDirs dirs;
  const auto blob = *protect(kSecret);
  // The magic, the nonce, the ciphertext and the tag each count.
  for (const std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{20}, blob.size() - 1}) {
    auto altered = blob;
    altered[at] ^= 1;
    EXPECT_FALSE(unprotect(altered)) << at;
  }
  const std::vector<std::uint8_t> empty;
  // One byte less than the shortest blob, 4 + 12 + 16 = 32.
  const auto short_blob = std::vector<std::uint8_t>(blob.begin(), blob.begin() + 31);
  for (const auto& bytes : {empty, short_blob}) {
    EXPECT_EQ(unprotect(bytes).error(), "the file doesn't hold protected data");
  }
  // A blob of an empty secret is as valid as any other.
  EXPECT_TRUE(unprotect(*protect({}))->bytes().empty());
}

TEST(KeyProtection, DamagedUserKeyIsAnErrorAndStaysAsItIs) {
  UserDirs dirs;
  // Written before the first protect, so that protect meets a damaged key rather than none.
  write_file(platform::user_key_path(), "not a key");
  const auto blob = protect(kSecret);
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error(),
            io_error_at(platform::user_key_path(), platform::PlatformErrc::UserKeyDamaged));
  // Replacing the damaged file with a new key would make earlier blobs impossible to open for
  // good.
  EXPECT_EQ(read_file(platform::user_key_path()), "not a key");
}

TEST(KeyProtection, AUserKeyOpenToOtherAccountsIsMadePrivateWithOneWarning) {
  UserDirs dirs;
  // This first call makes the key file whose modes are loosened below.
  const auto blob = protect(kSecret);
  ASSERT_TRUE(blob) << blob.error().display();
  const auto key = platform::user_key_path();
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(key.parent_path().c_str(), 0755), 0);

  // Capturing starts after the setup, so only the two calls below can add lines.
  log::Capture capture;
  // This call finds the loose modes, tightens them and warns; protect then finds them private,
  // which is why one line is expected.
  EXPECT_TRUE(unprotect(*blob));
  EXPECT_TRUE(protect(kSecret));
  EXPECT_EQ(glimmerbox_test::mode_of(key), 0600u);
  EXPECT_EQ(glimmerbox_test::mode_of(key.parent_path()), 0700u);
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{fmt::format(
                "WARN glimmerbox_core::key_protection: other accounts could read or replace the "
                "per-user key; took their rights away path={} file_mode=0644 folder_mode=0755",
                path_text(key))});
}

}  // namespace
}  // namespace glimmerbox_core::key_protection
