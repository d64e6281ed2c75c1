/*
 * Checks SHA-256 and the hex helpers against known digests, then uses the in-memory hash as the
 * reference for file hashing. The file tests write real files and folders into a temporary
 * directory, covering sizes around the read buffer, errors from opening and from reading, and a
 * stop requested in advance.
 */
#include "core/src/hash.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/temp_dir.h"

namespace glimmerbox_core::hash {
namespace {

using glimmerbox_test::TempDir;
using glimmerbox_test::write_file;

constexpr std::string_view k448Bits = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
constexpr std::string_view k448BitsDigest =
    "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
constexpr std::string_view kMillionADigest =
    "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

// Every input goes through the text overload, the byte overload and the raw digest with to_hex, so
// the three routes cannot drift apart.
TEST(Sha256, PublishedExamples) {
  const std::string million_a(1'000'000, 'a');
  const struct {
    const char* name;
    std::string_view input;
    std::string_view digest;
  } cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"448 bits", k448Bits, k448BitsDigest},
      {"a million a", million_a, kMillionADigest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sha256_hex(c.input), c.digest);
    EXPECT_EQ(sha256_hex(bytes_of(c.input)), c.digest);
    EXPECT_EQ(to_hex(sha256(c.input)), c.digest);
  }
}

TEST(Sha256, PiecesHashLikeTheWhole) {
  // One object throughout: each finish must start the next message afresh.
  Sha256 hash;
  // The first and last rounds, at 0 and 56, feed one empty piece, which must leave the digest
  // unchanged.
  for (std::size_t split = 0; split <= k448Bits.size(); ++split) {
    hash.update(bytes_of(k448Bits.substr(0, split)));
    hash.update(bytes_of(k448Bits.substr(split)));
    EXPECT_EQ(to_hex(hash.finish()), k448BitsDigest) << "split at " << split;
  }
  // Pieces that straddle the 64-byte blocks at ever-changing offsets.
  const std::string million_a(1'000'000, 'a');
  // 997 is not a multiple of 64, so the pieces shift against the blocks. 1003 full pieces cover
  // 999,991 bytes, and substr cuts the last one to the remaining 9.
  for (std::size_t at = 0; at < million_a.size(); at += 997) {
    hash.update(bytes_of(std::string_view(million_a).substr(at, 997)));
  }
  EXPECT_EQ(to_hex(hash.finish()), kMillionADigest);
}

TEST(Hex, WritesTwoLowercaseCharactersPerByteHighNibbleFirst) {
  // 0x00 and 0x01 show that leading zeros are kept, and 0x80 and above that bytes are not treated
  // as signed.
  const std::vector<std::uint8_t> bytes = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xf0, 0xff};
  EXPECT_EQ(to_hex(bytes), "00017f80abf0ff");
  EXPECT_EQ(to_hex({}), "");
}

TEST(Hex, EveryByteValueRoundTrips) {
  std::vector<std::uint8_t> all;
  for (int value = 0; value < 256; ++value) {
    all.push_back(static_cast<std::uint8_t>(value));
  }
  const std::string text = to_hex(all);
  EXPECT_EQ(text.size(), 512u);
  EXPECT_EQ(decode_hex(text), all);
}

TEST(Hex, DecodesOnlyLowercaseHexOfEvenLength) {
  using Bytes = std::vector<std::uint8_t>;
  // The rows with a bad character first and last check both nibbles of a pair. The text of two NUL
  // characters needs its explicit length, since a plain literal would end at the first NUL and
  // count as empty, which is valid.
  const struct {
    std::string_view text;
    std::optional<Bytes> bytes;
  } cases[] = {
      {"", Bytes{}},
      {"00ff10a9", Bytes{0x00, 0xff, 0x10, 0xa9}},
      {"0", std::nullopt},
      {"abc", std::nullopt},
      {"0A", std::nullopt},
      {"Ab", std::nullopt},
      {"00ff10aF", std::nullopt},
      {"0g", std::nullopt},
      {"g0", std::nullopt},
      {" 0", std::nullopt},
      {"0x00", std::nullopt},
      {"-1", std::nullopt},
      {std::string_view("\0\0", 2), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_hex(c.text), c.bytes) << '"' << c.text << '"';
  }
}

// Bytes without a period near the buffer size, so that a piece fed twice or out of place shows.
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  // The fixed start value makes the content the same on every run, so a failure can be repeated.
  std::uint32_t state = 12345;
  for (char& byte : bytes) {
    // Unsigned arithmetic wraps modulo 2^32 by definition. The top byte is used because the low
    // bits of such a generator repeat quickly; its lowest byte alone has a period of at most 256.
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

TEST(Sha256File, HashesLikeTheBytesAtEverySizeAroundTheBuffer) {
  const TempDir dir;
  constexpr std::size_t kBuffer = kFileHashBufferSize;
  // These cover an empty file, a buffer just short of full, exactly full and one byte over, and
  // several reads with a partial last one. At exact multiples, the end shows up only as a further
  // read of zero bytes.
  const std::size_t sizes[] = {0,           1,           kBuffer - 1,        kBuffer,
                               kBuffer + 1, 2 * kBuffer, 2 * kBuffer + 12345};
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string content = patterned(size);
    const auto path = dir / ("file-" + std::to_string(size));
    write_file(path, content);
    const auto digest = sha256_file_hex(path);
    // The outer value rules out an error and the inner one a stop; both must hold before the
    // digest is read.
    ASSERT_TRUE(digest.has_value()) << digest.error().display();
    ASSERT_TRUE(digest->has_value());
    EXPECT_EQ(**digest, sha256_hex(content));
  }
}

TEST(Sha256File, SmallFileHasThePublishedDigest) {
  const TempDir dir;
  write_file(dir / "abc.txt", "abc");
  // A flag that is present but unset must not change the answer.
  const std::atomic<bool> stop{false};
  const auto digest = sha256_file_hex(dir / "abc.txt", &stop);
  ASSERT_TRUE(digest.has_value()) << digest.error().display();
  EXPECT_EQ(*digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256File, FailuresAreIoErrorsAtThePath) {
  const TempDir dir;
  // Here the open itself fails, so no read takes place.
  const auto missing = dir / "gone.jpg";
  EXPECT_EQ(sha256_file_hex(missing),
            std::unexpected(
                io_error_at(missing, std::make_error_code(std::errc::no_such_file_or_directory))));
  // A folder opens but cannot be read: the read's error, at the same path.
  const auto folder = dir / "album";
  std::filesystem::create_directory(folder);
  EXPECT_EQ(sha256_file_hex(folder),
            std::unexpected(io_error_at(folder, std::make_error_code(std::errc::is_a_directory))));
}

TEST(Sha256File, StopFlagSetBeforehandStopsBeforeTheFirstRead) {
  const TempDir dir;
  write_file(dir / "big.mov", patterned(3 * kFileHashBufferSize));
  std::filesystem::create_directory(dir / "album");
  const std::atomic<bool> stop{true};
  // Reading a folder fails, so only an answer given without reading can be "stopped" there.
  for (const auto* name : {"big.mov", "album"}) {
    const auto answer = sha256_file_hex(dir / name, &stop);
    // A value is required first: an error would mean that the folder was read despite the flag.
    ASSERT_TRUE(answer.has_value()) << name << ": " << answer.error().display();
    EXPECT_EQ(*answer, std::nullopt) << name;
  }
}

}  // namespace
}  // namespace glimmerbox_core::hash
