/*
 * Pins down the wording of CoreError messages and the way two errors compare. The texts are
 * compared whole, so any change of wording in the error code has to be made here too. Errors are
 * built through the static factories and io_error_at, then checked through display, the comparison
 * operators, is and as.
 */
#include "core/src/error.h"

#include <gtest/gtest.h>

namespace glimmerbox_core {
namespace {

TEST(CoreError, DisplayTexts) {
  // The extreme numbers guard the integer types: -3 must keep its sign, and 18446744073709551615,
  // the largest 64-bit unsigned value, must not turn negative. The I/O row also relies on the
  // platform's own wording for the error code.
  const struct {
    CoreError error;
    const char* text;
  } cases[] = {
      {CoreError::unavailable("the library folder is gone"),
       "library unavailable: the library folder is gone"},
      {CoreError::refused("Pick a folder on another drive."), "Pick a folder on another drive."},
      {CoreError::already_library("/media/photos"),
       "/media/photos is already a Glimmerbox library"},
      {CoreError::newer_format(2, 1),
       "library format version 2 is newer than this app supports (1)"},
      {CoreError::newer_format(-3, 1),
       "library format version -3 is newer than this app supports (1)"},
      {CoreError::index_damaged("quick_check failed"),
       "the library's index is damaged (quick_check failed); restore it from one of its backups"},
      {CoreError::no_space(5, 3),
       "not enough free space on the library drive: need 5 bytes, 3 available"},
      {CoreError::no_space(18446744073709551615ull, 1048576),
       "not enough free space on the library drive: need 18446744073709551615 bytes, 1048576 "
       "available"},
      {CoreError::invalid_input("bad name"), "invalid input: bad name"},
      {io_error_at("/lib/x", std::make_error_code(std::errc::no_such_file_or_directory)),
       "I/O error at /lib/x: No such file or directory"},
      {CoreError::database(11, "database disk image is malformed"),
       "database error: database disk image is malformed"},
      {CoreError::json("missing field `id`"), "JSON error: missing field `id`"},
      {CoreError::crypto(CryptoError::InvalidPublicKey),
       "cryptography error: not a valid P-256 public key"},
      {CoreError::crypto(CryptoError::InvalidPrivateKey),
       "cryptography error: not a valid P-256 private key"},
      {CoreError::crypto(CryptoError::EnvelopeDoesNotOpen),
       "cryptography error: the envelope doesn't open"},
      {CoreError::crypto(CryptoError::RandomFailed),
       "cryptography error: the operating system's random number generator failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.text);
  }
}

TEST(CoreError, PathsThatAreNotUtf8AreShownWithReplacements) {
  // The byte 0xff cannot occur in UTF-8. It becomes U+FFFD, which is the three bytes EF BF BD,
  // while the rest of the path stays readable.
  const auto error = io_error_at(std::filesystem::path("/lib/\xff.jpg"),
                                 std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(error.display(), "I/O error at /lib/\xEF\xBF\xBD.jpg: Permission denied");
}

TEST(CoreError, CasesCompareByPayload) {
  EXPECT_EQ(CoreError::no_space(5, 3), CoreError::no_space(5, 3));
  EXPECT_NE(CoreError::no_space(5, 3), CoreError::no_space(5, 4));
  // The same text in two different cases is unequal, because a variant compares which alternative
  // it holds before comparing the payloads.
  EXPECT_NE(CoreError::unavailable("x"), CoreError::invalid_input("x"));
  EXPECT_TRUE(CoreError::refused("x").is<CoreError::Refused>());
  EXPECT_EQ(CoreError::refused("x").as<CoreError::Refused>().text, "x");
}

}  // namespace
}  // namespace glimmerbox_core
