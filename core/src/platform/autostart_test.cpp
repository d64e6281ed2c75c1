/*
 * Runs the autostart functions against real files in a temporary configuration folder. Some tests
 * write through the API and inspect the file; others put hand-made content in place and check how
 * it reads. The fixture points XDG_CONFIG_HOME at a folder of its own for each test, so the user's
 * real autostart entries aren't involved.
 */
#include <gtest/gtest.h>

#include "core/src/platform/files.h"
#include "core/src/platform/services.h"
#include "tests/support/env.h"
#include "tests/support/temp_dir.h"

namespace glimmerbox_core::platform {
namespace {

using Env = glimmerbox_test::ScopedEnv;
using glimmerbox_test::read_file;
using glimmerbox_test::TempDir;
using glimmerbox_test::write_file;

constexpr std::string_view kName = "com.velmorrow.glimmerbox.desktop";
constexpr std::string_view kCommand = "\"/opt/glimmerbox/bin/glimmerbox\" --autostart";

RunValue present(std::string_view command) {
  return {RunValue::Present{std::string(command)}};
}
const RunValue kDisabled{RunValue::DisabledByUser{}};
const RunValue kAbsent{RunValue::Absent{}};

class Autostart : public ::testing::Test {
 protected:
  // Must run before the first call under test, since the entry's path is derived from this
  // variable.
  Autostart() { env_.set("XDG_CONFIG_HOME", config_.path().c_str()); }

  std::filesystem::path file() const {
    return config_ / "autostart" / (std::string(kName) + ".desktop");
  }

  TempDir config_;
  // Declared after config_ and so destroyed before it.
  Env env_;
};

TEST_F(Autostart, WritesReadsAndDeletesTheEntry) {
  EXPECT_EQ(autostart_file_path(kName), file());
  EXPECT_EQ(read_run_value(kName), kAbsent);

  ASSERT_TRUE(write_run_value(kName, kCommand).has_value());
  EXPECT_EQ(read_run_value(kName), present(kCommand));
  const std::string entry = read_file(file());
  EXPECT_NE(entry.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(entry.find("\nType=Application\n"), std::string::npos);
  EXPECT_NE(entry.find("\nExec=\"/opt/glimmerbox/bin/glimmerbox\" --autostart\n"),
            std::string::npos);
  // The temporary file was renamed into place, so none may be left beside the entry.
  EXPECT_FALSE(std::filesystem::exists(file().string() + ".tmp"));

  ASSERT_TRUE(write_run_value(kName, "/usr/bin/other --autostart").has_value());
  EXPECT_EQ(read_run_value(kName), present("/usr/bin/other --autostart"));

  ASSERT_TRUE(write_run_value(kName, std::nullopt).has_value());
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(read_run_value(kName), kAbsent);
  // Deleting an entry that isn't there succeeds.
  EXPECT_TRUE(write_run_value(kName, std::nullopt).has_value());
}

TEST_F(Autostart, ASwitchOffReadsAsDisabledAndWritingAgainClearsIt) {
  ASSERT_TRUE(write_run_value(kName, kCommand).has_value());
  // The added line falls under [Desktop Entry] because the writer puts out no other group after
  // it.
  write_file(file(), read_file(file()) + "X-GNOME-Autostart-enabled=false\n");
  EXPECT_EQ(read_run_value(kName), kDisabled);

  ASSERT_TRUE(write_run_value(kName, kCommand).has_value());
  EXPECT_EQ(read_run_value(kName), present(kCommand));
  // The switch-off has to be gone from the file itself, not merely outvoted by a later key.
  EXPECT_EQ(read_file(file()).find("X-GNOME-Autostart-enabled"), std::string::npos);
}

TEST_F(Autostart, ReadsEntriesAsTheDesktopKeepsThem) {
  struct Case {
    const char* label;
    std::string content;
    RunValue expected;
  };
  // Either switch alone disables, whatever the other says. In the escapes case the file holds \s
  // and a doubled backslash, which read back as a leading space and a single backslash. The
  // garbage case gives its length because it contains NUL bytes that would end a plain literal
  // early, and its literal is split so that the E isn't read as part of the hex escape.
  const Case cases[] = {
      {"switched off", "[Desktop Entry]\nExec=gx\nX-GNOME-Autostart-enabled=false\n", kDisabled},
      {"hidden", "[Desktop Entry]\nHidden=true\nExec=gx\n", kDisabled},
      {"hidden wins over enabled",
       "[Desktop Entry]\nHidden=true\nX-GNOME-Autostart-enabled=true\nExec=gx\n", kDisabled},
      {"switched on", "[Desktop Entry]\nExec=gx\nX-GNOME-Autostart-enabled=true\n", present("gx")},
      {"blanks and CRLF", "# made by hand\r\n[Desktop Entry]\r\n Exec = gx --autostart \r\n",
       present("gx --autostart")},
      {"escapes", "[Desktop Entry]\nExec=\\s\"/opt/a\\\\b\" --x\n", present(" \"/opt/a\\b\" --x")},
      {"no Exec", "[Desktop Entry]\nType=Application\n", kAbsent},
      {"empty Exec", "[Desktop Entry]\nExec=\n", kAbsent},
      {"Exec of another group", "[Desktop Action quit]\nExec=gx --quit\n", kAbsent},
      {"no group", "Exec=gx\n", kAbsent},
      {"garbage",
       std::string("\x7F"
                   "ELF\x02\x01\x01\0\0\xFF\xFE",
                   11),
       kAbsent},
      {"not UTF-8", "[Desktop Entry]\nExec=gx\xC0\xAF\n", kAbsent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(file(), c.content);
    EXPECT_EQ(read_run_value(kName), c.expected);
  }
  std::filesystem::remove(file());
  // With a directory in the entry's place there is no content to read, and that too must come out
  // as Absent.
  std::filesystem::create_directory(file());
  EXPECT_EQ(read_run_value(kName), kAbsent);
}

TEST_F(Autostart, CommandsRoundTripWithoutAddingLines) {
  // A line break in the command must not become a key of its own.
  const std::string command = " \"/home/anna/my\\apps/gx\" --autostart\nHidden=true\tx\r ";
  // The outer spaces are written as \s, and the line break, tab and carriage return as \n, \t and
  // \r, so the whole command stays on the one Exec line. Reading reverses each of them.
  ASSERT_TRUE(write_run_value(kName, command).has_value());
  EXPECT_EQ(read_run_value(kName), present(command));
  EXPECT_EQ(read_file(file()).find("\nHidden"), std::string::npos);
}

TEST_F(Autostart, ReportsWhatCantBeWritten) {
  const auto not_text = write_run_value(kName, "gx\xFF");
  ASSERT_FALSE(not_text.has_value());
  // The byte 0xFF can't occur in UTF-8, so the command is refused with EINVAL before any file is
  // touched.
  EXPECT_EQ(not_text.error().error, std::errc::invalid_argument);

  // The autostart folder can't be made where a file stands.
  write_file(config_ / "autostart", "a file");
  const auto blocked = write_run_value(kName, kCommand);
  ASSERT_FALSE(blocked.has_value());
  // The error names the folder that couldn't be created, not the entry inside it.
  EXPECT_EQ(blocked.error().path, config_ / "autostart");
  EXPECT_EQ(read_run_value(kName), kAbsent);
}

}  // namespace
}  // namespace glimmerbox_core::platform
