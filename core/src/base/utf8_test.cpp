#include "core/src/base/utf8.h"

#include <gtest/gtest.h>

namespace glimmerbox_core::utf8 {
namespace {

TEST(Utf8, ValidityAndCounting) {
  const struct {
    std::string text;
    bool valid;
    std::size_t scalars;
  } cases[] = {
      {"", true, 0},
      {"abc", true, 3},
      {"caf\xc3\xa9", true, 4},
      {"\xe2\x82\xac\xf0\x9f\x98\x80", true, 2},  // euro sign, an emoji
      {"\xc3", false, 0},                         // cut short
      {"\xc0\xaf", false, 0},                     // overlong '/'
      {"\xed\xa0\x80", false, 0},                 // a surrogate
      {"\xf4\x90\x80\x80", false, 0},             // beyond U+10FFFF
      {"\x80", false, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid(c.text), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(count_scalars(c.text), c.scalars) << c.text;
    }
  }
  EXPECT_EQ(to_valid("a\xc0\xafz"), "a\xEF\xBF\xBD\xEF\xBF\xBDz");
}

TEST(Utf8, Validity) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const Case cases[] = {
      {"plain", true},
      {"caf\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xE2\x80", false},          // cut short
      {"\x80", false},              // stray continuation
      {"a\xE2\x28\xA1", false},     // bad continuation
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid(c.bytes), c.valid) << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, TrimsTheWhiteSpaceSet) {
  EXPECT_EQ(trim_white_space(" \t\n Anna's phone \r\n"), "Anna's phone");
  // no-break space, ideographic space, line separator, next line
  EXPECT_EQ(trim_white_space("\xc2\xa0\xe3\x80\x80 x y\xe2\x80\xa8\xc2\x85"), "x y");
  EXPECT_EQ(trim_white_space("\xe2\x80\x8b"
                             "x"),
            "\xe2\x80\x8bx");  // zero-width space is not
  EXPECT_EQ(trim_white_space(" \xe3\x80\x80 "), "");
  for (char32_t c : {0x09, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F,
                     0x205F, 0x3000}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {0x08, 0x0E, 0x200B, 0x180E, 0xFEFF, 0x41}) {
    EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
  }
}

TEST(Utf8, TrimsWhatTheTestPicks) {
  const ScalarTest blank = [](char32_t c) { return c == U' ' || c == U'\t'; };
  const struct {
    std::string_view text;
    std::string_view both;
    std::string_view front;
    std::string_view back;
  } cases[] = {
      {" \t a b\t ", "a b", "a b\t ", " \t a b"},
      {"\t\t", "", "", ""},
      {"", "", "", ""},
      {"\r a \r", "\r a \r", "\r a \r", "\r a \r"},  // only what the test picks
      // Bytes that aren't UTF-8 are kept and end the trim on their side, as byte by byte.
      {" \xff x \x80 ", "\xff x \x80", "\xff x \x80 ", " \xff x \x80"},
      // A no-break space is White_Space but no blank.
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.text, blank), c.both) << c.text;
    EXPECT_EQ(trim_front(c.text, blank), c.front) << c.text;
    EXPECT_EQ(trim_back(c.text, blank), c.back) << c.text;
  }
}

}  // namespace
}  // namespace glimmerbox_core::utf8
