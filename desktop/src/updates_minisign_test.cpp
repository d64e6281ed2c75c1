#include "desktop/src/updates_minisign.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/minisign_signer.h"
#include "tests/support/temp_dir.h"

namespace glimmerbox_desktop::updates {
namespace {

using glimmerbox_test::base64;
using glimmerbox_test::MinisignKey;

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    out += line + "\n";
  }
  return out;
}

TEST(Minisign, TheCheckTakesOnlyAGoodPrehashedSignatureByTheKey) {
  const MinisignKey key;
  const MinisignKey other;
  const MinisignKey same_id = MinisignKey().with_key_id_of(key);
  const std::string package = std::string("a debian package\0with any bytes", 31);
  const std::string good_file = key.signature_file(package);

  struct Case {
    std::string name;
    std::string file;
    std::string signature;
    std::string public_key;
    std::string error;
  };
  const std::string mismatch(kSignatureMismatch);
  const auto unreadable = [](std::string why) {
    return fmt::format(fmt::runtime(kUnreadableSignature), why);
  };
  std::string flipped = package;
  flipped[3] ^= 0x01;
  std::vector<std::string> changed_comment = split_lines(good_file);
  changed_comment[2] = "trusted comment: timestamp:2";
  std::vector<std::string> missing = split_lines(good_file);
  missing.erase(missing.begin() + 2);
  std::vector<std::string> extra = split_lines(good_file);
  extra.push_back("untrusted comment: one more");
  std::vector<std::string> bad_line = split_lines(good_file);
  bad_line[1][5] = '*';
  const std::string short_key =
      base64("untrusted comment: minisign public key 00\n" +
             base64(std::string("Ed12345678") + std::string(31, 'k')) + "\n");

  const std::vector<Case> cases = {
      {"good", package, base64(good_file), key.public_key_base64(), ""},
      {"one flipped byte of the package", flipped, base64(good_file), key.public_key_base64(),
       mismatch},
      {"another key", package, other.sign(package), key.public_key_base64(), mismatch},
      {"another key with the same key id", package, same_id.sign(package), key.public_key_base64(),
       mismatch},
      {"legacy signature", package, base64(key.signature_file(package, "timestamp:1", true)),
       key.public_key_base64(), mismatch},
      {"changed trusted comment", package, base64(join_lines(changed_comment)),
       key.public_key_base64(), mismatch},
      {"malformed Base64 of the file", package, base64(good_file) + "*", key.public_key_base64(),
       unreadable("Base64 text of a length that isn't a multiple of 4")},
      {"malformed Base64 in a line", package, base64(join_lines(bad_line)), key.public_key_base64(),
       unreadable("a character that isn't Base64")},
      {"a missing line", package, base64(join_lines(missing)), key.public_key_base64(),
       unreadable("3 lines where a signature has 4")},
      {"an extra line", package, base64(join_lines(extra)), key.public_key_base64(),
       unreadable("5 lines where a signature has 4")},
      {"a public key of the wrong length", package, base64(good_file), short_key,
       unreadable("the public key isn't a minisign public key")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = verify_minisign(bytes_of(c.file), c.signature, c.public_key);
    if (c.error.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), c.error);
    }
  }
}

TEST(Minisign, Base64IsReadStrictly) {
  EXPECT_EQ(decode_base64_strict("aGk=").value(), "hi");
  EXPECT_EQ(decode_base64_strict("aGl5").value(), "hiy");
  EXPECT_EQ(decode_base64_strict("").value(), "");
  for (const char* bad : {"aGk", "aG=k", "aGk=aGk=", "aG k", "aGl=", "aGk\n", "a===", "aGk-"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decode_base64_strict(bad).has_value());
  }
  const std::string all = [] {
    std::string s;
    for (int i = 0; i < 256; ++i)
      s.push_back(static_cast<char>(i));
    return s;
  }();
  for (std::size_t n = 0; n < 6; ++n) {
    EXPECT_EQ(encode_base64(all.substr(0, 250 + n)), base64(all.substr(0, 250 + n)));
    EXPECT_EQ(decode_base64_strict(base64(all.substr(0, 250 + n))).value(), all.substr(0, 250 + n));
  }
}

// Debian's minisign as the signer, where it is installed: keys made with -G -W, files signed
// with -S (prehashed) and -S -l (legacy).
TEST(Minisign, SignaturesOfDebiansMinisignCheckAsTheyShould) {
  if (std::system("command -v minisign >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "minisign isn't installed (scripts/install-deps installs it)";
  }
  glimmerbox_test::TempDir dir;
  const auto run = [](const std::string& command) { return std::system(command.c_str()); };
  const std::string pub = (dir / "key.pub").native();
  const std::string sec = (dir / "key.sec").native();
  const std::string other_pub = (dir / "other.pub").native();
  const std::string other_sec = (dir / "other.sec").native();
  const std::string file = (dir / "package.deb").native();
  const std::string legacy = (dir / "legacy.deb").native();
  ASSERT_EQ(run("minisign -G -W -p '" + pub + "' -s '" + sec + "' >/dev/null"), 0);
  ASSERT_EQ(run("minisign -G -W -p '" + other_pub + "' -s '" + other_sec + "' >/dev/null"), 0);
  const std::string package = "a package signed by minisign";
  glimmerbox_test::write_file(file, package);
  glimmerbox_test::write_file(legacy, package);
  ASSERT_EQ(run("minisign -S -s '" + sec + "' -m '" + file + "' >/dev/null"), 0);
  ASSERT_EQ(run("minisign -S -l -s '" + sec + "' -m '" + legacy + "' >/dev/null"), 0);
  const std::string key = base64(glimmerbox_test::read_file(pub));
  const std::string other = base64(glimmerbox_test::read_file(other_pub));
  const std::string signature = base64(glimmerbox_test::read_file(file + ".minisig"));
  const std::string legacy_signature = base64(glimmerbox_test::read_file(legacy + ".minisig"));
  EXPECT_EQ(key.size(), 152u);

  EXPECT_TRUE(verify_minisign(bytes_of(package), signature, key).has_value());
  std::string flipped = package;
  flipped[0] ^= 0x01;
  EXPECT_EQ(verify_minisign(bytes_of(flipped), signature, key).error(), kSignatureMismatch);
  EXPECT_EQ(verify_minisign(bytes_of(package), signature, other).error(), kSignatureMismatch);
  EXPECT_EQ(verify_minisign(bytes_of(package), legacy_signature, key).error(), kSignatureMismatch);
}

}  // namespace
}  // namespace glimmerbox_desktop::updates
