/*
 * Tests the signature check against files signed by the minisign program, and the Base64 functions
 * against fixed texts. DebianMinisign makes a key pair in a temporary folder and signs bytes on
 * request. The main test takes one good signature, makes damaged variants by editing its decoded
 * lines, and runs each through verify_minisign with the exact error expected. The edits keep the
 * rest of the file well formed, so that each row reaches the check it is meant for.
 */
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

// A view without a copy: the string has to outlive the call that uses the span.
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

// Each line gets a newline, the last one too, so this undoes split_lines for text that ends in a
// newline.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    out += line + "\n";
  }
  return out;
}

// Debian's minisign as the signer, so that a fault in the verifier can't hide behind a signer of
// ours: key pairs made with -G -W, files signed with -S (prehashed) or -S -l (legacy).
class DebianMinisign {
 public:
  // The commands run through the shell, so the paths are quoted. An EXPECT is used because a
  // constructor can't return early the way ASSERT does.
  DebianMinisign() {
    EXPECT_EQ(run("minisign -G -W -p '" + pub_ + "' -s '" + sec_ + "' >/dev/null"), 0)
        << "minisign couldn't make a key pair";
  }
  // The Base64 text of the public-key file, as an update's settings carry it.
  [[nodiscard]] std::string public_key_base64() const {
    return base64(glimmerbox_test::read_file(pub_));
  }
  // The text of the public-key file's key line.
  [[nodiscard]] std::string public_key_line() const {
    return split_lines(glimmerbox_test::read_file(pub_)).at(1);
  }
  // The signature file's text for these bytes.
  [[nodiscard]] std::string signature_file(const std::string& bytes, bool legacy = false) const {
    // Each call writes the same package.deb and signature file again, so callers keep the returned
    // text and not a path.
    const std::string file = (dir_ / "package.deb").native();
    glimmerbox_test::write_file(file, bytes);
    // The trusted comment is fixed with -t, so the "timestamp:2" that the test writes later is
    // sure to differ from it.
    EXPECT_EQ(run(std::string("minisign -S ") + (legacy ? "-l " : "") + "-t 'timestamp:1' -s '" +
                  sec_ + "' -m '" + file + "' >/dev/null"),
              0)
        << "minisign couldn't sign";
    return glimmerbox_test::read_file(file + ".minisig");
  }

 private:
  static int run(const std::string& command) { return std::system(command.c_str()); }

  // Declared before the two paths because they are built from it, and members are initialised in
  // the order of their declaration.
  glimmerbox_test::TempDir dir_;
  std::string pub_ = (dir_ / "key.pub").native();
  std::string sec_ = (dir_ / "key.sec").native();
};

// Plain Base64 decoding for the test's own edits of minisign's lines.
std::string unbase64(std::string_view text) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=')
      break;
    // "aGk=" traced: two characters make 12 bits, "h" goes out and 4 stay; "k" makes 10, "i" goes
    // out and 2 stay; "=" ends it. Bits already written stay above `count` and are masked off.
    // Characters outside the alphabet aren't checked for.
    bits = (bits << 6) | static_cast<unsigned>(kAlphabet.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

// Each row changes one thing about the good case, so a wrong result points at the step that let it
// through.
TEST(Minisign, TheCheckTakesOnlyAGoodPrehashedSignatureByTheKey) {
  // A missing minisign fails the test instead of skipping it.
  ASSERT_EQ(std::system("command -v minisign >/dev/null 2>&1"), 0)
      << "minisign isn't installed (scripts/install-deps installs it)";
  const DebianMinisign key;
  const DebianMinisign other;
  // The length 31 is given because the constructor would otherwise stop at the NUL: 16 characters,
  // the NUL, then 14 more.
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
  // Replacing a character keeps the line's length a multiple of 4, so the error is about the
  // character and not the length.
  bad_line[1][5] = '*';
  // The other key's signature with this key's id in it, as a hand-edited file would have: the
  // id is bytes 2 to 9 of both the key line and the signature line.
  std::vector<std::string> same_id = split_lines(other.signature_file(package));
  {
    std::string line = unbase64(same_id[1]);
    // With the ids equal, the comparison of key ids passes and the Ed25519 check itself has to
    // refuse the other key's signature.
    line.replace(2, 8, unbase64(key.public_key_line()).substr(2, 8));
    same_id[1] = base64(line);
  }
  // "Ed", 8 id bytes and 31 key bytes make 41, one short of the 42 that a key line holds.
  // Everything else about this key file is well formed.
  const std::string short_key =
      base64("untrusted comment: minisign public key 00\n" +
             base64(std::string("Ed12345678") + std::string(31, 'k')) + "\n");

  // An empty `error` means that the check has to pass. In the row that adds "*" to good Base64,
  // the length is refused before any character is looked at, hence the error about a multiple of
  // 4.
  const std::vector<Case> cases = {
      {"good", package, base64(good_file), key.public_key_base64(), ""},
      {"one flipped byte of the package", flipped, base64(good_file), key.public_key_base64(),
       mismatch},
      {"another key", package, base64(other.signature_file(package)), key.public_key_base64(),
       mismatch},
      {"another key with the same key id", package, base64(join_lines(same_id)),
       key.public_key_base64(), mismatch},
      {"legacy signature", package, base64(key.signature_file(package, true)),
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
  // Among these are padding inside the text ("aG=k"), padding in a group that isn't the last
  // ("aGk=aGk="), padding too early ("a==="), leftover bits ("aGl=") and a character of the URL
  // alphabet ("aGk-").
  for (const char* bad : {"aGk", "aG=k", "aGk=aGk=", "aG k", "aGl=", "aGk\n", "a===", "aGk-"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decode_base64_strict(bad).has_value());
  }
  // One of each byte value, so NUL and the values above 127 go through both directions.
  const std::string all = [] {
    std::string s;
    for (int i = 0; i < 256; ++i)
      s.push_back(static_cast<char>(i));
    return s;
  }();
  // Lengths 250 to 255 meet each remainder by 3 twice, and so two, one and no padding characters.
  for (std::size_t n = 0; n < 6; ++n) {
    EXPECT_EQ(encode_base64(all.substr(0, 250 + n)), base64(all.substr(0, 250 + n)));
    EXPECT_EQ(decode_base64_strict(base64(all.substr(0, 250 + n))).value(), all.substr(0, 250 + n));
  }
}

}  // namespace
}  // namespace glimmerbox_desktop::updates
