/*
 * Checks the two parsers against accepted and refused spellings of one id, and the version 4 bits
 * of generated ids. Accepted texts are written back with uuid_text and compared with kId, so a
 * parser that took the text but misread a digit would fail.
 */
#include "core/src/uuid.h"

#include <gtest/gtest.h>

namespace glimmerbox_core {
namespace {

constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, StrictFormAcceptsOnlyLowercaseHyphenated) {
  const auto id = parse_uuid_strict(kId);
  ASSERT_TRUE(id);
  EXPECT_EQ(uuid_text(*id), kId);
  // Most of these fail on case or length. "67e5504410-b1-..." has the right 36 characters and
  // fails only because its first hyphen isn't at position 8.
  for (const char* text :
       {"67E55044-10b1-426f-9247-bb680e5fe0c8", "67e5504410b1426f9247bb680e5fe0c8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
        "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044-10b1-426f-9247-bb680e5fe0c8 ",
        "67e5504410-b1-426f-9247-bb680e5fe0c8", ""}) {
    EXPECT_FALSE(parse_uuid_strict(text)) << text;
  }
}

TEST(Uuid, LenientFormAcceptsCommonSpellings) {
  for (const char* text :
       {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
        "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
        "URN:UUID:67E55044-10B1-426F-9247-BB680E5FE0C8"}) {
    const auto id = parse_uuid(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(uuid_text(*id), kId) << text;
  }
  // Each is close to an accepted form: a 'g' for a digit, braces or the URN prefix around 32 bare
  // digits, underscores for hyphens, and a text cut short.
  for (const char* text :
       {"67e55044-10b1-426f-9247-bb680e5fe0cg", "{67e5504410b1426f9247bb680e5fe0c8}",
        "67e55044_10b1_426f_9247_bb680e5fe0c8", "urn:uuid:67e5504410b1426f9247bb680e5fe0c8",
        "67e55044-10b1-426f-9247"}) {
    EXPECT_FALSE(parse_uuid(text)) << text;
  }
}

TEST(Uuid, V4SetsVersionAndVariantBits) {
  std::array<std::uint8_t, 16> bytes;
  bytes.fill(0xFF);
  // With all bits set, only the fixed bits of bytes 6 and 8 can change: ff becomes 4f and bf.
  EXPECT_EQ(uuid_text(uuid_v4_from_bytes(bytes)), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  bytes.fill(0x00);
  EXPECT_EQ(uuid_text(uuid_v4_from_bytes(bytes)), "00000000-0000-4000-8000-000000000000");
}

TEST(Uuid, NewOnesAreVersion4AndDiffer) {
  const auto a = new_uuid();
  const auto b = new_uuid();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  const std::string text = uuid_text(*a);
  // Position 14 is the first digit of byte 6 (8 + 1 + 4 + 1), and 19 that of byte 8. The latter's
  // top bits are 10, which leaves 8, 9, a or b.
  EXPECT_EQ(text[14], '4');
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
  EXPECT_EQ(parse_uuid_strict(text), *a);
}

}  // namespace
}  // namespace glimmerbox_core
