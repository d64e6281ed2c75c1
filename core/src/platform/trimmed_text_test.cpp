#include <gtest/gtest.h>

#include "core/src/platform/platform.h"
#include "core/src/platform/services_internal.h"
#include "tests/support/temp_dir.h"

namespace glimmerbox_core::platform {
namespace {

using glimmerbox_test::TempDir;

TEST(ReadTrimmedText, TrimsWhiteSpaceAndRefusesWhatIsNoText) {
  struct Case {
    const char* label;
    std::string content;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"ASCII white space", "  gx-invite-123 \r\n", "gx-invite-123"},
      {"inner space kept", "\ta b\n", "a b"},
      {"wide white space", "\xE3\x80\x80\xC2\xA0key\xE2\x80\xAF\xC2\x85", "key"},
      {"zero width space is no white space", "\xE2\x80\x8Bkey", "\xE2\x80\x8Bkey"},
      {"white space only", " \t\n\xE2\x80\x83", std::nullopt},
      {"empty", "", std::nullopt},
      {"not UTF-8", "key\xFF", std::nullopt},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    glimmerbox_test::write_file(dir / "relay-invite.key", c.content);
    EXPECT_EQ(read_trimmed_text(dir / "relay-invite.key"), c.expected);
  }
  EXPECT_EQ(read_trimmed_text(dir / "missing.key"), std::nullopt);
  EXPECT_EQ(read_trimmed_text(dir.path()), std::nullopt);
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
    EXPECT_EQ(internal::is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace glimmerbox_core::platform
