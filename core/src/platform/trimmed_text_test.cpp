/*
 * Writes each case to a file in a temporary folder and compares what read_trimmed_text answers,
 * then tries a missing file and a folder.
 */
#include <gtest/gtest.h>

#include "core/src/platform/services.h"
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
  // Multi-byte white space is trimmed like the ASCII kind, but only at the ends. A file with
  // nothing else left gives no text, not an empty string.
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
  // A folder exists but can't be read as a file, so it answers like a missing one.
  EXPECT_EQ(read_trimmed_text(dir.path()), std::nullopt);
}

}  // namespace
}  // namespace glimmerbox_core::platform
