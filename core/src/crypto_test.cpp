/*
 * Checks the crypto functions in two ways: known answers from published test vectors, and
 * properties that must hold for whatever random bytes are drawn, such as a sealed envelope opening
 * again or two sides agreeing on a secret. Vectors are written as hex, turned into bytes by small
 * helpers, passed through the function under test and mostly compared as hex again, so a mismatch
 * prints readably. The tables of altered inputs start from one valid value and change a single
 * thing, so that a refusal can be put down to that change. Tests share no mutable state and may
 * run in any order: the two fixtures hold constants that are built anew for each test.
 */
#include "core/src/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "core/src/hash.h"

namespace glimmerbox_core::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;
using hash::bytes_of;
using hash::to_hex;

// ADD_FAILURE records the failure and lets the function go on, which is needed here because the
// fatal ASSERT macros work only in functions returning void. A mistyped vector therefore fails the
// test but still yields an empty buffer to the caller.
Bytes unhex(std::string_view hex) {
  auto bytes = hash::decode_hex(hex);
  if (!bytes) {
    ADD_FAILURE() << "not hex: " << hex;
    return {};
  }
  return *std::move(bytes);
}

// The characters as bytes, with no terminating zero, so text("Jefe") is a 4-byte key.
Bytes text(std::string_view s) {
  return {s.begin(), s.end()};
}

Bytes repeated(std::uint8_t byte, std::size_t count) {
  return Bytes(count, byte);
}

// Turns 64 hex characters into a Key32, whose constructor takes a span of exactly 32 bytes. The
// length has to be settled at run time before that span is made.
Key32 key_of(std::string_view hex) {
  Bytes bytes = unhex(hex);
  if (bytes.size() != kKeySize) {
    ADD_FAILURE() << "not a 32-byte key: " << hex;
    // Resizing to 32 cuts or zero-fills the buffer. Without it the fixed-size span below would
    // claim 32 bytes over a shorter buffer and read past its end; the test has already been marked
    // as failed.
    bytes.resize(kKeySize);
  }
  return Key32(std::span<const std::uint8_t, kKeySize>(bytes.data(), kKeySize));
}

// The lambda takes unsigned char because toupper is undefined for negative values other than EOF,
// which a plain char can hold. Digits come back unchanged, so text without letters equals its own
// upper case.
std::string upper(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

// Goes through CoreError to get the message that a caller would show, so the tests below fix its
// exact wording, prefix included.
std::string crypto_display(CryptoError error) {
  return CoreError::crypto(error).display();
}

TEST(RandomBytes, FillsTheWholeBufferFreshEachTime) {
  std::array<std::uint8_t, 64> first{};
  std::array<std::uint8_t, 64> second{};
  ASSERT_TRUE(random_bytes(first));
  ASSERT_TRUE(random_bytes(second));
  // Two independent draws of 64 bytes are equal with probability 2^-512, so equality means the
  // buffers were not really filled.
  EXPECT_NE(first, second);
  // The tail is drawn too: 16 zero bytes in a row by chance is out of the question.
  EXPECT_FALSE(std::all_of(first.end() - 16, first.end(), [](std::uint8_t b) { return b == 0; }));
  // An empty span is a valid request that succeeds and writes nothing. The envelope test for size
  // 0 relies on this too.
  EXPECT_TRUE(random_bytes({}));
}

TEST(Key32, MovingLeavesZerosBehind) {
  Key32 key = key_of("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const Key32 moved = std::move(key);
  EXPECT_EQ(to_hex(moved.bytes()),
            "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  // Reading the moved-from key is well defined, since the move constructor leaves a whole array of
  // zeros; 32 zero bytes print as 64 '0' characters.
  EXPECT_EQ(to_hex(key.bytes()), std::string(64, '0'));  // NOLINT: checking the moved-from key
  EXPECT_EQ(to_hex(moved.clone().bytes()), to_hex(moved.bytes()));
}

// ---- HMAC-SHA256 ----

TEST(HmacSha256, Rfc4231TestCases) {
  // The keys cover both paths of HMAC: those of up to 64 bytes are padded to the block size, while
  // the 131-byte keys of cases 6 and 7 are first hashed down to 32 bytes.
  const struct {
    int number;
    Bytes key;
    Bytes data;
    std::string_view mac;  // case 5 publishes only the first 16 bytes
  } cases[] = {
      {1, repeated(0x0b, 20), text("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {2, text("Jefe"), text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {3, repeated(0xaa, 20), repeated(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {4, unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), repeated(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {5, repeated(0x0c, 20), text("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
      {6, repeated(0xaa, 131), text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {7, repeated(0xaa, 131),
       text("This is a test using a larger than block-size key and a larger than block-size "
            "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    const std::string mac = to_hex(hmac_sha256(c.key, c.data));
    // Compares as many characters as the table gives: 32 for the truncated case 5 and all 64 for
    // the others.
    EXPECT_EQ(mac.substr(0, c.mac.size()), c.mac) << "test case " << c.number;
  }
}

// One key, one message and the MAC that the one-shot function gives for them. The streaming and
// verifying tests measure against that MAC, while the one-shot function itself is held to the
// published vectors above.
class HmacWithKey32 : public ::testing::Test {
 protected:
  const Key32 key_ = key_of("3f1e8a7c55d0b24196aa0e7d28c3f4a1b65e0912d7c8a3f04e6b1d95c2a87e30");
  const std::string message_ = "asset|4b2f0c|IMG_0042.HEIC|2026-03-01T09:15:00Z";
  // Must stay declared after key_ and message_: members are initialized in declaration order, and
  // this one reads both.
  const std::string mac_ = to_hex(hmac_sha256(key_.bytes(), bytes_of(message_)));
};

TEST_F(HmacWithKey32, StreamingInPiecesEqualsOneShot) {
  // The bound is inclusive so that both ends are tried. The message has 47 bytes, giving 48
  // splits; split 0 starts with an empty piece and split 47 ends with an empty update.
  for (std::size_t split = 0; split <= message_.size(); ++split) {
    const std::string_view whole(message_);
    Hmac hmac = hmac_start(key_, bytes_of(whole.substr(0, split)));
    hmac.update(bytes_of(whole.substr(split)));
    EXPECT_EQ(to_hex(hmac.finish()), mac_) << "split at " << split;
    // finish starts over under the same key.
    hmac.update(bytes_of(whole));
    EXPECT_EQ(to_hex(hmac.finish()), mac_) << "after finish, split at " << split;
  }
}

TEST_F(HmacWithKey32, VerifyAcceptsOnlyTheExactLowercaseMac) {
  // Guards the upper case row below: if the MAC happened to have no letters, its upper case would
  // be the same text and would rightly verify.
  ASSERT_NE(upper(mac_), mac_);
  std::string last_flipped = mac_;
  // Picks a digit that differs from the present one whatever it is, and stays within lowercase
  // hex. The altered text is thus still well formed and must be refused by the comparison, not by
  // the parsing.
  last_flipped.back() = last_flipped.back() == '0' ? '1' : '0';
  std::string first_flipped = mac_;
  first_flipped.front() = first_flipped.front() == '0' ? '1' : '0';
  const struct {
    const char* name;
    std::string mac;
    bool valid;
  } cases[] = {
      {"exact", mac_, true},
      {"62 characters", mac_.substr(0, 62), false},
      {"66 characters", mac_ + "00", false},
      {"upper case", upper(mac_), false},
      {"last byte differs", last_flipped, false},
      {"first byte differs", first_flipped, false},
      {"empty", "", false},
      {"not hex", std::string(64, 'z'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hmac_verify_hex(key_, bytes_of(message_), c.mac), c.valid) << c.name;
  }
  // The MAC is now a correct one for something else: first the message has one byte more, then the
  // key differs in its last byte, 31 in place of 30.
  EXPECT_FALSE(hmac_verify_hex(key_, bytes_of(message_ + "x"), mac_));
  const Key32 other_key =
      key_of("3f1e8a7c55d0b24196aa0e7d28c3f4a1b65e0912d7c8a3f04e6b1d95c2a87e31");
  EXPECT_FALSE(hmac_verify_hex(other_key, bytes_of(message_), mac_));
}

// ---- HKDF-SHA256 ----

Bytes counting(int from, int to) {
  Bytes bytes;
  // Both ends are included, so counting(0xb0, 0xff) gives 80 bytes. The counter is an int because
  // a uint8_t would wrap from 255 to 0 and the loop would never end.
  for (int value = from; value <= to; ++value) {
    bytes.push_back(static_cast<std::uint8_t>(value));
  }
  return bytes;
}

TEST(HkdfSha256, Rfc5869TestCases) {
  const struct {
    int number;
    Bytes ikm;
    Bytes salt;
    Bytes info;
    std::string_view prk;
    std::string_view okm;
  } cases[] = {
      {1, repeated(0x0b, 22), counting(0x00, 0x0c), counting(0xf0, 0xf9),
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {2, counting(0x00, 0x4f), counting(0x60, 0xaf), counting(0xb0, 0xff),
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
       "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
       "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {3,
       repeated(0x0b, 22),
       {},
       {},
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    // hkdf_sha256 takes the output length from the span, so the buffer is sized from the expected
    // hex. Cases 1 and 3 have 84 characters, 42 bytes, which is one 32-byte block and 10 bytes of
    // a second; case 2 has 164, 82 bytes, which is two blocks and 18 bytes of a third.
    Bytes okm(c.okm.size() / 2);
    hkdf_sha256(c.ikm, c.salt, c.info, okm);
    EXPECT_EQ(to_hex(okm), c.okm);
    // The extract step is HMAC keyed with the salt; case 3's empty salt is an empty HMAC key.
    EXPECT_EQ(to_hex(hmac_sha256(c.salt, c.ikm)), c.prk);
  }
}

TEST(HkdfSha256, ThirtyTwoByteFormIsTheFirstExpandBlock) {
  const Key32 input_key =
      key_of("a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90");
  const struct {
    Bytes salt;
    Bytes info;
  } cases[] = {
      {text("glimmerbox index"), text("mac key v1")},
      {{}, {}},
  };
  for (const auto& c : cases) {
    const Key32 derived = hkdf_sha256(input_key, c.salt, c.info);
    // Asking for 42 bytes forces a second block. The first block does not depend on the requested
    // length, so the first 32 bytes must equal the 32-byte form.
    Bytes longer(42);
    hkdf_sha256(input_key.bytes(), c.salt, c.info, longer);
    EXPECT_EQ(to_hex(derived.bytes()), to_hex(std::span(longer).first(32)));
    // HMAC(HMAC(salt, input key), info ‖ 0x01)
    const Mac prk = hmac_sha256(c.salt, input_key.bytes());
    Bytes info_block = c.info;
    // The counter byte of the first block. Later blocks also put the previous block in front of
    // the info, but the first has none, so info and 0x01 are the whole message.
    info_block.push_back(0x01);
    EXPECT_EQ(to_hex(derived.bytes()), to_hex(hmac_sha256(prk, info_block)));
  }
}

// ---- AES-256-GCM ----

constexpr std::string_view kGcmKey =
    "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
// 64 bytes, four full AES blocks. Cases 16 to 18 take the first 120 characters, 60 bytes, so that
// their last block is partial with 12 bytes.
constexpr std::string_view kGcmPlaintext =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
// 20 bytes, not a multiple of 16, so the associated data has to be zero-padded to a block when it
// is authenticated.
constexpr std::string_view kGcmAad = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
constexpr std::string_view kZeroKey =
    "0000000000000000000000000000000000000000000000000000000000000000";

// All fields but the number are hex, so a size in bytes is half the view's size. The views point
// into string literals, which live as long as the program, so shortening one with substr is fine.
struct GcmCase {
  int number;
  std::string_view key;
  std::string_view nonce;
  std::string_view aad;
  std::string_view plaintext;
  std::string_view ciphertext;
  std::string_view tag;
};

// The 256-bit-key test cases published with GCM by McGrew and Viega.
const GcmCase kGcmCases[] = {
    {13, kZeroKey, "000000000000000000000000", "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {14, kZeroKey, "000000000000000000000000", "", "00000000000000000000000000000000",
     "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {15, kGcmKey, "cafebabefacedbaddecaf888", "", kGcmPlaintext,
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {16, kGcmKey, "cafebabefacedbaddecaf888", kGcmAad, kGcmPlaintext.substr(0, 120),
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
    {17, kGcmKey, "cafebabefacedbad", kGcmAad, kGcmPlaintext.substr(0, 120),
     "c3762df1ca787d32ae47c13bf19844cbaf1ae14d0b976afac52ff7d79bba9de0"
     "feb582d33934a4f0954cc2363bc73f7862ac430e64abe499f47c9b1f",
     "3a337dbf46a792c45e454913fe2ea8f2"},
    {18, kGcmKey,
     "9313225df88406e555909c5aff5269aa6a7a9538534f7da1e4c303d2a318a728"
     "c3c0c95156809539fcf0e2429a6b525416aedbf5a0de6a57a637b39b",
     kGcmAad, kGcmPlaintext.substr(0, 120),
     "5a8def2f0c9e53f1f75d7853659e2a20eeb2b22aafde6419a058ab4f6f746bf4"
     "0fc0c3b780f244452da3ebf1c5d82cdea2418997200ef82e44ae7e3f",
     "a44a8266ee1c8eb0c8b5d4cf5ae9f19a"},
};

TEST(Aes256Gcm, PublishedTestCases) {
  for (const auto& c : kGcmCases) {
    SCOPED_TRACE(c.number);
    const Key32 key = key_of(c.key);
    const Bytes nonce = unhex(c.nonce);
    const Bytes aad = unhex(c.aad);
    const Bytes plaintext = unhex(c.plaintext);
    // GCM keeps the length, so the output is exactly as long as the plaintext. In case 13 both are
    // empty and the tag is the sole output.
    Bytes ciphertext(plaintext.size());
    std::array<std::uint8_t, kTagSize> tag{};
    // Cases 17 and 18 bring nonces of 8 and 60 bytes. GCM uses a 12-byte nonce directly but hashes
    // other lengths into its starting counter, so these two cover the second path.
    ASSERT_TRUE(aes_256_gcm_seal(key, nonce, aad, plaintext, ciphertext, tag));
    EXPECT_EQ(to_hex(ciphertext), c.ciphertext);
    EXPECT_EQ(to_hex(tag), c.tag);

    Bytes opened(ciphertext.size());
    ASSERT_TRUE(aes_256_gcm_open(key, nonce, aad, ciphertext, tag, opened));
    EXPECT_EQ(opened, plaintext);
  }
}

TEST(Aes256Gcm, AWrongTagGivesBackZerosNotPlaintext) {
  // Index 3 is test case 16, since the table begins at 13. It has associated data and a partial
  // last block.
  const GcmCase& c = kGcmCases[3];
  const Bytes ciphertext = unhex(c.ciphertext);
  Bytes tag = unhex(c.tag);
  tag[5] ^= 0x01;
  // Filled with 0xee so that the check for zeros proves something: a buffer left untouched would
  // fail it just as leaked plaintext would.
  Bytes opened(ciphertext.size(), 0xee);
  EXPECT_FALSE(aes_256_gcm_open(key_of(c.key), unhex(c.nonce), unhex(c.aad), ciphertext,
                                std::span<const std::uint8_t, kTagSize>(tag.data(), kTagSize),
                                opened));
  EXPECT_EQ(opened, Bytes(ciphertext.size(), 0));
}

TEST(Envelope, PublishedCasesOpenAsNonceThenCiphertextThenTag) {
  // Case 13 is exactly 28 bytes with a valid tag: it opens to the empty plaintext.
  for (const auto& c : kGcmCases) {
    // Envelopes have room for a 12-byte nonce, 24 hex characters, so cases 17 and 18 with their
    // other lengths are passed over.
    if (c.nonce.size() != 2 * kNonceSize) {
      continue;
    }
    SCOPED_TRACE(c.number);
    const Bytes envelope =
        unhex(std::string(c.nonce) + std::string(c.ciphertext) + std::string(c.tag));
    const auto opened = open_envelope(key_of(c.key), envelope, unhex(c.aad));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, unhex(c.plaintext));
  }
}

class EnvelopeTest : public ::testing::Test {
 protected:
  const Key32 key_ = key_of(kGcmKey);
  const Bytes aad_ = text("POST /v2/uploads/7/chunks/3");
};

TEST_F(EnvelopeTest, SealOpensToThePlaintextAndAddsExactly28Bytes) {
  // Sizes around the 16-byte AES block: nothing, a partial block, one exact block, one byte over,
  // and many blocks.
  for (const std::size_t size : {0u, 1u, 16u, 17u, 4096u}) {
    Bytes plaintext(size);
    ASSERT_TRUE(random_bytes(plaintext));
    const auto sealed = seal_envelope(key_, plaintext, aad_);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(sealed->size(), size + 28);
    // Comparing the expected object with the bytes is true only if it holds a value and that value
    // is equal, so an envelope that fails to open shows as a mismatch and does not throw.
    EXPECT_EQ(open_envelope(key_, *sealed, aad_), plaintext) << size;
  }
}

TEST_F(EnvelopeTest, EachSealDrawsAFreshNonce) {
  const Bytes plaintext = text("the same body twice");
  const auto first = seal_envelope(key_, plaintext, aad_);
  const auto second = seal_envelope(key_, plaintext, aad_);
  ASSERT_TRUE(first && second);
  // The nonce is the first 12 bytes. It must differ even for the same key and body, because
  // repeating a GCM nonce under one key reveals the XOR of the plaintexts and breaks the
  // authentication.
  EXPECT_NE(Bytes(first->begin(), first->begin() + kNonceSize),
            Bytes(second->begin(), second->begin() + kNonceSize));
}

TEST_F(EnvelopeTest, AnyChangeKeepsItShut) {
  const Bytes sealed = seal_envelope(key_, text("a photo's first chunk"), aad_).value();
  const Bytes empty_sealed = seal_envelope(key_, {}, aad_).value();
  ASSERT_EQ(empty_sealed.size(), 28u);
  // Gives a copy with one bit flipped and leaves the original for the next row. The plaintext has
  // 21 bytes and the envelope 49, so index 0 lies in the nonce, 12 is the first ciphertext byte
  // and 48 the last tag byte.
  const auto changed = [&](std::size_t at) {
    Bytes copy = sealed;
    copy[at] ^= 0x80;
    return copy;
  };
  const Key32 other_key = key_of(kZeroKey);
  const struct {
    const char* name;
    // A reference because Key32 cannot be copied; both keys used in the table outlive it.
    const Key32& key;
    Bytes envelope;
    Bytes aad;
  } cases[] = {
      {"nonce changed", key_, changed(0), aad_},
      {"ciphertext changed", key_, changed(kNonceSize), aad_},
      {"tag changed", key_, changed(sealed.size() - 1), aad_},
      {"last byte dropped", key_, Bytes(sealed.begin(), sealed.end() - 1), aad_},
      {"byte appended", key_,
       [&] {
         // One byte more moves the last 16 bytes along by one, so the tag is read from the wrong
         // place and the old first tag byte counts as ciphertext. Dropping a byte shifts it the
         // other way.
         Bytes b = sealed;
         b.push_back(0);
         return b;
       }(),
       aad_},
      {"27 bytes", key_, Bytes(empty_sealed.begin(), empty_sealed.end() - 1), aad_},
      {"empty", key_, {}, aad_},
      {"other associated data", key_, sealed, text("POST /v2/uploads/7/chunks/4")},
      {"no associated data", key_, sealed, {}},
      {"other key", other_key, sealed, aad_},
  };
  for (const auto& c : cases) {
    // All rows expect the same error, which keeps a caller from learning whether the length, the
    // key, the data or the associated data was at fault.
    EXPECT_EQ(open_envelope(c.key, c.envelope, c.aad),
              std::unexpected(CryptoError::EnvelopeDoesNotOpen))
        << c.name;
  }
  EXPECT_EQ(crypto_display(CryptoError::EnvelopeDoesNotOpen),
            "cryptography error: the envelope doesn't open");
}

// The envelope fed to an EnvelopeOpener in pieces of `piece` bytes; the plaintext only once
// finish said yes.
std::expected<Bytes, CryptoError> open_in_pieces(const Key32& key,
                                                 std::span<const std::uint8_t> envelope,
                                                 std::span<const std::uint8_t> aad,
                                                 std::size_t piece) {
  // The opener needs the full length before the first byte, since that is how it knows where
  // ciphertext ends and the tag begins. An envelope below 28 bytes is refused right here.
  auto opener = EnvelopeOpener::create(key, aad, envelope.size());
  if (!opener) {
    return std::unexpected(opener.error());
  }
  Bytes plaintext;
  // update asks for an output at least as large as its input, and no input is longer than one
  // piece. The buffer is reused, so its bytes are copied out after each call. A piece of 0 would
  // make the loop endless.
  Bytes out(piece);
  for (std::size_t at = 0; at < envelope.size(); at += piece) {
    // The last piece is cut to what remains: 28 bytes in pieces of 5 give five full pieces and one
    // of 3.
    const auto n = opener->update(envelope.subspan(at, std::min(piece, envelope.size() - at)), out);
    if (!n) {
      return std::unexpected(n.error());
    }
    // The count can be below the input's size, even 0, because nonce and tag bytes produce no
    // plaintext. Appending the whole buffer would add stale bytes.
    plaintext.insert(plaintext.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  // Until this succeeds the collected plaintext is unverified, so on failure it is dropped and the
  // error alone goes back.
  if (auto done = opener->finish(); !done) {
    return std::unexpected(done.error());
  }
  return plaintext;
}

TEST_F(EnvelopeTest, OpeningInPiecesAgreesWithOpeningWhole) {
  // Chosen to lie between the two largest piece sizes. The envelope has 70028 bytes: pieces of
  // 65536 split it into 65536 and 4492, while 1 << 20 takes it in a single update.
  Bytes large(70000);
  ASSERT_TRUE(random_bytes(large));
  const Bytes sealed = seal_envelope(key_, large, aad_).value();
  const Bytes empty_sealed = seal_envelope(key_, {}, aad_).value();
  const auto changed = [&](std::size_t at) {
    Bytes copy = sealed;
    copy[at] ^= 0x01;
    return copy;
  };
  const Key32 other_key = key_of(kZeroKey);
  const struct {
    const char* name;
    const Key32& key;
    Bytes envelope;
    Bytes aad;
  } cases[] = {
      {"intact", key_, sealed, aad_},
      {"empty plaintext", key_, empty_sealed, aad_},
      {"nonce changed", key_, changed(3), aad_},
      {"ciphertext changed", key_, changed(40000), aad_},
      {"last byte of the tag changed", key_, changed(sealed.size() - 1), aad_},
      {"first byte of the tag changed", key_, changed(sealed.size() - kTagSize), aad_},
      {"last byte dropped", key_, Bytes(sealed.begin(), sealed.end() - 1), aad_},
      {"27 bytes", key_, Bytes(empty_sealed.begin(), empty_sealed.end() - 1), aad_},
      {"other associated data", key_, sealed, text("POST /v2/uploads/7/chunks/4")},
      {"other key", other_key, sealed, aad_},
  };
  // Pieces that end inside the nonce, inside the tag, and exactly at either boundary.
  for (const std::size_t piece : {1u, 5u, 12u, 16u, 4093u, 65536u, 1u << 20}) {
    for (const auto& c : cases) {
      // The one-shot result is the reference, for plaintext and error alike, so a row needs no
      // expected value of its own. This shows agreement; the correctness of the one-shot form
      // rests on the published cases above.
      EXPECT_EQ(open_in_pieces(c.key, c.envelope, c.aad, piece),
                open_envelope(c.key, c.envelope, c.aad))
          << c.name << ", pieces of " << piece;
    }
  }
}

TEST_F(EnvelopeTest, AnOpenerRefusesBytesBeyondItsLengthAndAnEarlyFinish) {
  const Bytes sealed = seal_envelope(key_, text("a chunk"), aad_).value();
  // One byte more than the envelope, because the overlong input below is that long and update
  // requires the output to hold at least as many bytes as its input.
  Bytes out(sealed.size() + 1);
  auto early = EnvelopeOpener::create(key_, aad_, sealed.size()).value();
  // Holding back the last byte is no error for update, which cannot know whether more will come.
  // The missing tag byte is noticed by finish.
  ASSERT_TRUE(early.update(std::span(sealed).first(sealed.size() - 1), out).has_value());
  EXPECT_EQ(early.finish(), std::unexpected(CryptoError::EnvelopeDoesNotOpen));

  auto longer = EnvelopeOpener::create(key_, aad_, sealed.size()).value();
  Bytes appended = sealed;
  appended.push_back(0);
  // The surplus is refused in update itself, although the first bytes of the same call form a
  // complete, valid envelope.
  EXPECT_EQ(longer.update(appended, out), std::unexpected(CryptoError::EnvelopeDoesNotOpen));
  EXPECT_EQ(EnvelopeOpener::create(key_, aad_, kEnvelopeOverhead - 1).error(),
            CryptoError::EnvelopeDoesNotOpen);
}

// ---- P-256 ----

// The 256-bit random ECP group vectors of RFC 5903: secrets i and r, their public points and
// the x coordinate of the shared point.
constexpr std::string_view kI = "c88f01f510d9ac3f70a292daa2316de544e9aab8afe84049c62a9c57862d1433";
constexpr std::string_view kGiX =
    "dad0b65394221cf9b051e1feca5787d098dfe637fc90b9ef945d0c3772581180";
constexpr std::string_view kGiY =
    "5271a0461cdb8252d61f1c456fa3e59ab1f45b33accf5f58389e0577b8990bb3";
constexpr std::string_view kR = "c6ef9c5d78ae012a011164acb397ce2088685d8f06bf9be0b283ab46476bee53";
constexpr std::string_view kGrX =
    "d12dfb5289c8d4f81208b70270398c342296970a0bccb74c736fc7554494bf63";
constexpr std::string_view kGrY =
    "56fbf3ca366cc23e8157854c13c58d6aac23f046ada30f8353e74f33039872ab";
constexpr std::string_view kGirX =
    "d6840f6b42f6edafd13116e0e12565202fef8e9ece7dce03812464d04b9442de";

// The group order n.
constexpr std::string_view kOrder =
    "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

// Joins the parts without checking them, so it can build broken encodings as well as good ones.
// Leaving out y gives the compressed form.
std::string point(std::string_view prefix, std::string_view x, std::string_view y = "") {
  return std::string(prefix) + std::string(x) + std::string(y);
}

// For scalars known to be valid. On an invalid one value() throws, which fails the test at that
// point.
SecretKey secret(std::string_view hex) {
  return SecretKey::from_bytes(unhex(hex)).value();
}

TEST(P256, Rfc5903Vectors) {
  const SecretKey i = secret(kI);
  const SecretKey r = secret(kR);
  const std::string gi = point("04", kGiX, kGiY);
  const std::string gr = point("04", kGrX, kGrY);
  EXPECT_EQ(public_key_hex(i), gi);
  EXPECT_EQ(public_key_hex(r), gr);

  // Each side uses its own secret with the other's public point. Both orders must give the same x,
  // since i·(rG) = r·(iG).
  const auto ir = ecdh_p256(i, gr);
  const auto ri = ecdh_p256(r, gi);
  ASSERT_TRUE(ir && ri);
  EXPECT_EQ(to_hex(ir->bytes()), kGirX);
  EXPECT_EQ(to_hex(ri->bytes()), kGirX);
  EXPECT_EQ(to_hex(i.bytes()), kI);
}

TEST(P256, SmallestAndLargestScalarsGiveGAndMinusG) {
  constexpr std::string_view kGx =
      "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
  constexpr std::string_view kGy =
      "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
  constexpr std::string_view kMinusGy =
      "b01cbd1c01e58065711814b583f061e9d431cca994cea1313449bf97c840ae0a";
  // Scalar 1 gives the base point G itself.
  EXPECT_EQ(public_key_hex(secret(std::string(63, '0') + "1")), point("04", kGx, kGy));
  // n ends in the digit 1, so putting 0 in its place gives n - 1, the largest valid scalar. (n -
  // 1)·G is -G, which has the same x and p - y in place of y.
  EXPECT_EQ(public_key_hex(secret(std::string(kOrder.substr(0, 63)) + "0")),
            point("04", kGx, kMinusGy));
}

TEST(P256, ScalarsOutsideOneToNMinusOneAreRefused) {
  // The two ends of the range are tested from outside: 0 and n, next to the accepted 1 and n - 1
  // above. The 33-byte row is a valid scalar with a zero byte in front, so it shows that the
  // length is checked and not just the number.
  const struct {
    const char* name;
    std::string hex;
  } cases[] = {
      {"zero", std::string(64, '0')},
      {"n", std::string(kOrder)},
      {"n + 1", std::string(kOrder.substr(0, 63)) + "2"},
      {"all ones", std::string(64, 'f')},
      {"31 bytes", std::string(kI.substr(2))},
      {"33 bytes", "00" + std::string(kI)},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    const auto key = SecretKey::from_bytes(unhex(c.hex));
    // A fatal check, because calling error() on an object that holds a value is undefined.
    ASSERT_FALSE(key.has_value()) << c.name;
    EXPECT_EQ(key.error(), CryptoError::InvalidPrivateKey) << c.name;
  }
  EXPECT_EQ(crypto_display(CryptoError::InvalidPrivateKey),
            "cryptography error: not a valid P-256 private key");
}

TEST(P256, OnlyUncompressedCurvePointsInLowercaseHexAreAccepted) {
  const std::string gi = point("04", kGiX, kGiY);
  const auto parsed = parse_public_key_hex(gi);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(to_hex(parsed->bytes()), gi);

  std::string off_curve = gi;
  // For a given x the curve has just the two values y and p - y, and y + 1 is neither of them
  // here.
  off_curve.back() = '4';  // y + 1
  // Several rows are sound encodings of real points and are refused for their form alone: 03 and
  // 07 name this very point, and 02 names its negative, which has the same x and an even y.
  const struct {
    const char* name;
    std::string hex;
  } cases[] = {
      // g^i's y is odd, so 03 is its true compressed form and 07 its true hybrid form.
      {"compressed 02", point("02", kGiX)},
      {"compressed 03", point("03", kGiX)},
      {"hybrid", point("07", kGiX, kGiY)},
      {"upper case", upper(gi)},
      {"odd length", gi.substr(0, gi.size() - 1)},
      {"64 bytes", gi.substr(0, gi.size() - 2)},
      {"66 bytes", gi + "00"},
      {"x and y only", point("", kGiX, kGiY)},
      {"off the curve", off_curve},
      {"origin", point("04", std::string(64, '0'), std::string(64, '0'))},
      {"infinity", "00"},
      {"empty", ""},
  };
  const SecretKey r = secret(kR);
  for (const auto& c : cases) {
    const auto key = parse_public_key_hex(c.hex);
    ASSERT_FALSE(key.has_value()) << c.name;
    EXPECT_EQ(key.error(), CryptoError::InvalidPublicKey) << c.name;
    // The hex overload has to pass on the parser's error. The secret key is valid, so the peer's
    // text is the one possible cause.
    const auto shared = ecdh_p256(r, c.hex);
    ASSERT_FALSE(shared.has_value()) << c.name;
    EXPECT_EQ(shared.error(), CryptoError::InvalidPublicKey) << c.name;
  }
  EXPECT_EQ(crypto_display(CryptoError::InvalidPublicKey),
            "cryptography error: not a valid P-256 public key");
}

TEST(P256, GeneratedKeysAgreeAndSurviveStorage) {
  const SecretKey a = SecretKey::generate().value();
  const SecretKey b = SecretKey::generate().value();
  EXPECT_NE(to_hex(a.bytes()), to_hex(b.bytes()));
  const std::string a_public = public_key_hex(a);
  // One prefix byte and two coordinates of 32 bytes make 65 bytes, 130 hex characters. Leading
  // zeros of a coordinate must be kept, or some random keys would come out shorter.
  EXPECT_EQ(a_public.size(), 130u);
  EXPECT_EQ(a_public.substr(0, 2), "04");

  const auto ab = ecdh_p256(a, public_key_hex(b));
  const auto ba = ecdh_p256(b, a_public);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(to_hex(ab->bytes()), to_hex(ba->bytes()));
  // A key stored as its scalar and read back is the same key.
  EXPECT_EQ(public_key_hex(SecretKey::from_bytes(a.bytes()).value()), a_public);
}

TEST(P256, MovingASecretKeyLeavesZerosBehind) {
  SecretKey key = secret(kI);
  const SecretKey moved = std::move(key);
  // The moved-to key still works: its public point is available and matches the vector.
  EXPECT_EQ(public_key_hex(moved), point("04", kGiX, kGiY));
  // The zeros left behind are not a usable scalar, since valid ones start at 1. The emptied object
  // is fit for destruction or for being assigned a new key.
  EXPECT_EQ(to_hex(key.bytes()), std::string(64, '0'));  // NOLINT: checking the moved-from key
}

}  // namespace
}  // namespace glimmerbox_core::crypto
