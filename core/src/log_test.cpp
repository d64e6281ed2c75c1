/*
 * Checks the log through its public functions: captured lines show the layout and quoting, and a
 * real file shows what the file writer appends. The writer is process-wide, so the one installed
 * for the file test stays in place afterwards, while a Capture sees lines whichever writer is
 * current.
 */
#include "core/src/log.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace glimmerbox_core::log {
namespace {

TEST(Log, EventsCarryLevelTargetMessageAndFields) {
  Capture capture;
  info("glimmerbox_core::server", "server started", {{"port", 47821}, {"library", "/media/a b"}});
  warn("glimmerbox_core::server::store", "couldn't prune", {{"error", CoreError::no_space(5, 3)}});
  error("glimmerbox_core::identity", "key gone",
        {{"path", std::filesystem::path("/x/\xff")}, {"detail", ""}, {"q", "say \"hi\"\n"}});

  // The space puts library in quotes, and port needs none. The path's invalid byte 0xFF arrives as
  // U+FFFD, the bytes EF BF BD. An empty detail shows as "" rather than as nothing after the
  // equals sign.
  const std::vector<std::string> expected = {
      "INFO glimmerbox_core::server: server started port=47821 library=\"/media/a b\"",
      "WARN glimmerbox_core::server::store: couldn't prune error=\"not enough free space on the "
      "library drive: need 5 bytes, 3 available\"",
      "ERROR glimmerbox_core::identity: key gone path=/x/\xEF\xBF\xBD detail=\"\" "
      "q=\"say \\\"hi\\\"\\n\"",
  };
  EXPECT_EQ(capture.lines(), expected);
}

TEST(Log, CaptureSeesOnlyWhatIsWrittenWhileItLives) {
  info("glimmerbox_core::test", "before");
  // Declared outside the block so that the copied lines outlive the capture.
  std::vector<std::string> lines;
  {
    Capture capture;
    info("glimmerbox_core::test", "during");
    lines = capture.lines();
    EXPECT_TRUE(capture.contains("during"));
    EXPECT_FALSE(capture.contains("before"));
  }
  EXPECT_EQ(lines.size(), 1u);
}

TEST(Log, FileWriterAppendsTimeStampedLinesWithoutColour) {
  glimmerbox_test::TempDir dir;
  const auto file = dir / "desktop.log";
  glimmerbox_test::write_file(file, "earlier line\n");
  ASSERT_TRUE(install_file_writer(file));
  info("glimmerbox_desktop::host", "logging to file", {{"n", 1}});

  const std::string text = glimmerbox_test::read_file(file);
  ASSERT_TRUE(text.starts_with("earlier line\n")) << text;
  // "earlier line" and its newline are 13 bytes, so this is the newly logged line alone.
  const std::string line = text.substr(13);
  // 2026-12-26T10:00:00.123456Z INFO target: message
  ASSERT_GE(line.size(), 28u);
  EXPECT_EQ(line[4], '-');
  EXPECT_EQ(line[10], 'T');
  EXPECT_EQ(line[26], 'Z');
  // The time stamp takes 27 characters, 0 to 26, with Z as the last.
  EXPECT_EQ(line.substr(27), " INFO glimmerbox_desktop::host: logging to file n=1\n");
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
}

TEST(Log, FileWriterInAMissingFolderIsAnIoError) {
  glimmerbox_test::TempDir dir;
  // A regular file stands where the path needs a folder, so opening the log fails even for a
  // privileged user.
  glimmerbox_test::write_file(dir / "file", "x");
  const auto result = install_file_writer(dir / "file" / "desktop.log");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<CoreError::Io>()) << result.error().display();
}

}  // namespace
}  // namespace glimmerbox_core::log
