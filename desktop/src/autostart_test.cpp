/*
 * Exercises the autostart functions against real entry files and a temporary settings folder. The
 * tests set up an entry and a setting, call the function and read both back through the platform
 * and settings code. They cover the start-up decisions, the window's switch and its error texts,
 * the two reports, and the quoting of the command as GLib parses it. Several tests carry the entry
 * from one step to the next, so the order of their steps matters.
 */
#include "desktop/src/autostart.h"

#include <gio/gdesktopappinfo.h>

#include <gtest/gtest.h>

#include "core/src/log.h"
#include "desktop/src/settings.h"
#include "tests/support/env.h"
#include "tests/support/temp_dir.h"

namespace glimmerbox_desktop::autostart {
namespace {

namespace fs = std::filesystem;
namespace platform = glimmerbox_core::platform;
using glimmerbox_core::server::HealthLevel;
using glimmerbox_test::read_file;
using glimmerbox_test::TempDir;
using glimmerbox_test::UserDirs;
using glimmerbox_test::write_file;

constexpr std::string_view kProgram = "/opt/glimmerbox/bin/glimmerbox";
constexpr std::string_view kOldCommand = "\"/old/place/glimmerbox\" --autostart";

// GoogleTest builds a new fixture for each test, so the settings folder starts out empty; the rows
// of a loop inside one test share it.
class AutostartTest : public ::testing::Test {
 protected:
  BuildFacts release() const {
    return {std::string(kReleaseIdentifier), "0.1.2", fs::path(kProgram), settings_.path()};
  }
  // The dev identifier begins with the whole release identifier, so a comparison by prefix would
  // wrongly take it for a release.
  BuildFacts dev() const {
    BuildFacts build = release();
    build.identifier = "com.velmorrow.glimmerbox.desktop.dev";
    return build;
  }
  [[nodiscard]] std::string command() const { return *autostart_command(fs::path(kProgram)); }
  // Appends to the existing file, so an entry must have been written first. The key lands in
  // whichever group comes last in that file.
  static void switch_off_in_session() {
    const fs::path entry = platform::autostart_file_path(kReleaseIdentifier);
    write_file(entry, read_file(entry) + "X-GNOME-Autostart-enabled=false\n");
  }
  // nullopt stands for a user who has not chosen yet. A failed ASSERT here leaves this helper, not
  // the test that called it.
  void set_setting(std::optional<bool> on) const {
    settings::Settings current;
    current.start_with_windows = on;
    ASSERT_TRUE(settings::save_settings(settings_.path(), current));
  }
  [[nodiscard]] std::optional<bool> setting() const {
    return settings::load_settings(settings_.path()).start_with_windows;
  }

  UserDirs dirs_;
  TempDir settings_;
};

TEST_F(AutostartTest, StartUpFollowsTheDecisionTable) {
  enum class Entry { on_same, on_other, off_in_session, off };
  struct Row {
    std::optional<bool> setting;
    Entry entry;
    Entry entry_after;
    std::optional<bool> setting_after;
  };
  // Columns are the setting and entry before the sync, then the entry and setting after it. An
  // unset setting ends as true with the current command. A switch-off in the session survives
  // while the setting is true, but the entry is removed when the setting is false.
  const Row rows[] = {
      {std::nullopt, Entry::off, Entry::on_same, true},
      {std::nullopt, Entry::on_other, Entry::on_same, true},
      {true, Entry::on_same, Entry::on_same, true},
      {true, Entry::on_other, Entry::on_same, true},
      {true, Entry::off_in_session, Entry::off_in_session, true},
      {true, Entry::off, Entry::on_same, true},
      {false, Entry::on_same, Entry::off, false},
      {false, Entry::off_in_session, Entry::off, false},
      {false, Entry::off, Entry::off, false},
  };
  for (const Row& row : rows) {
    // Prints the setting as 1, 0 or -1 for unset, and the entry by its position in the enum: the
    // first row reads "setting -1 entry 3".
    SCOPED_TRACE(::testing::Message() << "setting " << (row.setting ? *row.setting ? 1 : 0 : -1)
                                      << " entry " << static_cast<int>(row.entry));
    set_setting(row.setting);
    // The rows share one entry file, so what the previous row left has to go before this row's
    // state is built.
    std::ignore = platform::write_run_value(kReleaseIdentifier, std::nullopt);
    if (row.entry != Entry::off) {
      ASSERT_TRUE(platform::write_run_value(
          kReleaseIdentifier, row.entry == Entry::on_other ? std::string(kOldCommand) : command()));
    }
    // The switched-off state is made from an enabled entry with the current command, written just
    // above.
    if (row.entry == Entry::off_in_session)
      switch_off_in_session();

    sync_start_with_windows(release());

    const platform::RunValue after = platform::read_run_value(kReleaseIdentifier);
    // Enabled outcomes are compared with their full command, since a stale path would also count
    // as on; for the other two the state is enough.
    switch (row.entry_after) {
      case Entry::on_same:
        EXPECT_EQ(after, platform::RunValue{platform::RunValue::Present{command()}});
        break;
      case Entry::on_other:
        EXPECT_EQ(after, platform::RunValue{platform::RunValue::Present{std::string(kOldCommand)}});
        break;
      case Entry::off_in_session:
        EXPECT_EQ(entry_state(after), EntryState::off_in_windows);
        break;
      case Entry::off:
        EXPECT_EQ(entry_state(after), EntryState::off);
        break;
    }
    EXPECT_EQ(setting(), row.setting_after);
  }
}

// The setting is unset throughout, the case in which a complete release build would write the
// entry and save true. Both staying untouched shows that the sync returned early.
TEST_F(AutostartTest, DevBuildsAndMissingFactsLeaveTheEntryAlone) {
  BuildFacts no_program = release();
  no_program.program.reset();
  BuildFacts no_folder = release();
  no_folder.settings_folder.reset();
  for (const BuildFacts& build : {dev(), no_program, no_folder}) {
    sync_start_with_windows(build);
    EXPECT_FALSE(fs::exists(platform::autostart_file_path(kReleaseIdentifier)));
    EXPECT_EQ(setting(), std::nullopt);
  }
}

TEST_F(AutostartTest, AFailedWriteWarnsAndStartUpGoesOn) {
  // A regular file where the autostart folder belongs makes the write fail with "Not a directory".
  write_file(platform::autostart_file_path(kReleaseIdentifier).parent_path(), "not a folder");
  glimmerbox_core::log::Capture capture;
  sync_start_with_windows(release());
  EXPECT_TRUE(capture.contains(
      "WARN glimmerbox_desktop::shell: couldn't set starting at login: Not a directory"))
      << ::testing::PrintToString(capture.lines());
  // Still unset, because the setting is saved only after a successful write; the next start can
  // try again.
  EXPECT_EQ(setting(), std::nullopt);
}

TEST_F(AutostartTest, TheWindowsSwitchAnswersItsTexts) {
  BuildFacts no_folder = release();
  no_folder.settings_folder.reset();
  BuildFacts no_program = release();
  no_program.program.reset();
  struct Case {
    const char* what;
    BuildFacts build;
    std::string expected;
  };
  // Each build lacks just one thing, so each text can be tied to its own check.
  const Case cases[] = {
      {"dev build", dev(), "Dev builds don't start at login."},
      {"no settings folder", no_folder, "No settings folder."},
      {"no command", no_program, "Can't tell where this program is."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(set_start_with_windows(c.build, true).error(), c.expected);
  }

  // A write that fails.
  const fs::path autostart_folder = platform::autostart_file_path(kReleaseIdentifier).parent_path();
  write_file(autostart_folder, "not a folder");
  EXPECT_EQ(set_start_with_windows(release(), true).error(),
            "Couldn't change starting at login: Not a directory");
  // Clears the way again, since the steps below need writes to the entry to succeed.
  fs::remove(autostart_folder);

  // A save that fails after the entry changed: the entry stays changed.
  TempDir blocked;
  write_file(blocked / "settings", "not a folder");
  BuildFacts unsaveable = release();
  // The settings folder is itself a regular file, so nothing can be saved inside it, while the
  // entry's own folder is usable again.
  unsaveable.settings_folder = blocked / "settings";
  const auto failed = set_start_with_windows(unsaveable, true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("Couldn't save the setting: ")) << failed.error();
  EXPECT_EQ(entry_state(platform::read_run_value(kReleaseIdentifier)), EntryState::on);

  // On after a switch-off in the session's settings clears it; off removes the entry.
  switch_off_in_session();
  // The entry just switched off is the one that the failed save left behind. Turning on writes it
  // anew, so the added key is gone and the plain command is back.
  ASSERT_TRUE(set_start_with_windows(release(), true));
  EXPECT_EQ(platform::read_run_value(kReleaseIdentifier),
            platform::RunValue{platform::RunValue::Present{command()}});
  EXPECT_EQ(setting(), true);
  ASSERT_TRUE(set_start_with_windows(release(), false));
  EXPECT_EQ(entry_state(platform::read_run_value(kReleaseIdentifier)), EntryState::off);
  EXPECT_EQ(setting(), false);
}

TEST_F(AutostartTest, AppInfoAndTheHealthRowReadTheEntryNow) {
  struct Case {
    const char* word;
    HealthLevel level;
  };
  // The order matters: "off" relies on no entry having been written yet, and "off_in_windows"
  // appends to the entry that "on" wrote.
  const Case cases[] = {
      {"off", HealthLevel::note}, {"on", HealthLevel::good}, {"off_in_windows", HealthLevel::note}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    if (std::string_view(c.word) == "on") {
      ASSERT_TRUE(set_start_with_windows(release(), true));
    }
    if (std::string_view(c.word) == "off_in_windows")
      switch_off_in_session();
    // Comparing the dumped text, not parsed values, also pins the order of the keys.
    EXPECT_EQ(app_info(release()).to_json().dump(),
              std::string(R"({"version":"0.1.2","release":true,"start_with_windows":")") + c.word +
                  "\"}");
    const auto row = autostart_check(release());
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->check, "autostart");
    EXPECT_EQ(row->level, c.level);
    EXPECT_EQ(row->detail, c.word);
    EXPECT_FALSE(row->since || row->device_id || row->value || row->limit);
  }
  // The release entry still exists at this point, yet the dev build reports null and has no row.
  EXPECT_EQ(app_info(dev()).to_json().dump(),
            R"({"version":"0.1.2","release":false,"start_with_windows":null})");
  EXPECT_EQ(autostart_check(dev()), std::nullopt);
}

// Takes each path the whole way: quoted into a command, written to the entry, read back, then
// loaded by GLib and split into arguments.
TEST_F(AutostartTest, TheCommandSurvivesEveryCharacterOfThePath) {
  TempDir programs;
  // Covers the blank, the four characters that need a backslash, the percent sign that is doubled,
  // and non-ASCII text.
  const char* const names[] = {"with blank", "say \"hi\"", "cost $HOME", "back\\slash",
                               "100%",       "Ærø 写真",   "`tick`"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const fs::path program = programs / name / "glimmerbox";
    write_file(program, "#!/bin/sh\n");
    fs::permissions(program, fs::perms::owner_all);
    // Field codes are expanded only at launch, so the parsed path still has a percent sign
    // doubled; GLib's reader checks at load that this program exists.
    std::string expected = program.string();
    // Stepping by two skips the pair just made: 100% becomes 100%% and the search goes on behind
    // it. A smaller step would find the same sign again and never end.
    for (std::size_t at = expected.find('%'); at != std::string::npos;
         at = expected.find('%', at + 2)) {
      expected.insert(at, "%");
    }
    // True for the percent name alone. A second program at the doubled path satisfies GLib's check
    // when it loads the entry.
    if (expected != program.string()) {
      write_file(expected, "#!/bin/sh\n");
      fs::permissions(expected, fs::perms::owner_all);
    }
    const std::string command = *autostart_command(program);
    ASSERT_TRUE(platform::write_run_value(kReleaseIdentifier, command));
    EXPECT_EQ(platform::read_run_value(kReleaseIdentifier),
              platform::RunValue{platform::RunValue::Present{command}});

    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(
        platform::autostart_file_path(kReleaseIdentifier).c_str());
    ASSERT_NE(info, nullptr);
    gint argc = 0;
    gchar** argv = nullptr;
    ASSERT_TRUE(
        g_shell_parse_argv(g_app_info_get_commandline(G_APP_INFO(info)), &argc, &argv, nullptr));
    // Two arguments, even for the path with a blank, show that the quotes hold the path together.
    ASSERT_EQ(argc, 2);
    EXPECT_EQ(argv[0], expected);
    EXPECT_STREQ(argv[1], "--autostart");
    g_strfreev(argv);
    g_object_unref(info);
  }
  EXPECT_EQ(autostart_command(std::nullopt), std::nullopt);
}

// The argument counts at the last position too, but not with a value attached or without its
// dashes.
TEST(StartedByAutostartTest, OnlyTheExactArgumentCounts) {
  const std::vector<std::string> with{"glimmerbox", "--verbose", "--autostart"};
  const std::vector<std::string> without{"glimmerbox", "--autostart=1", "autostart"};
  EXPECT_TRUE(started_by_autostart(with));
  EXPECT_FALSE(started_by_autostart(without));
}

}  // namespace
}  // namespace glimmerbox_desktop::autostart
