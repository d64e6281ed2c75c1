#include "desktop/src/reveal.h"

#include <glib.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/desktop/file_manager_stand_in.h"
#include "tests/support/env.h"
#include "tests/support/recording_program.h"
#include "tests/support/temp_dir.h"

namespace glimmerbox_desktop::reveal {
namespace {

namespace fs = std::filesystem;
using glimmerbox_test::FileManagerStandIn;
using glimmerbox_test::RecordingProgram;
using glimmerbox_test::ScopedEnv;
using glimmerbox_test::TempDir;

// Names that a shell, a URI or a "/select," argument would each take apart.
const char* const kNames[] = {"with blank.jpg", "a,b.jpg",  "say \"cheese\".jpg",
                              "no#1.jpg",       "100%.jpg", "Ærø ñandú 写真.jpg"};

// Undoes the percent escapes, so "100%25.jpg" reads as "100%.jpg"; a URI that GLib rejects gives
// an empty string, which matches no expected path.
std::string path_of_uri(const std::string& uri) {
  gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
  std::string text = path != nullptr ? path : "";
  g_free(path);
  return text;
}

TEST(RevealTest, TheFileManagerGetsExactlyOneUriOfThePath) {
  TempDir library;
  FileManagerStandIn file_manager;
  for (const char* name : kNames) {
    const fs::path file = library / "folder, \"x\" #%" / name;
    ASSERT_TRUE(reveal_in_explorer(file).has_value()) << name;
  }
  const auto calls = file_manager.calls();
  ASSERT_EQ(calls.size(), std::size(kNames));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    ASSERT_EQ(calls[i].size(), 1u);
    // Three slashes mean an empty host part followed by an absolute path.
    EXPECT_TRUE(calls[i][0].starts_with("file:///")) << calls[i][0];
    EXPECT_EQ(path_of_uri(calls[i][0]), (library / "folder, \"x\" #%" / kNames[i]).string());
  }
}

// The name is used for the folder as well as the file, because only the folder reaches xdg-open
// and it must carry the awkward characters. Six names in two rounds make 12 launches.
TEST(RevealTest, WithoutTheServiceOrABusXdgOpenGetsTheFolder) {
  TempDir library;
  RecordingProgram xdg_open("xdg-open");
  for (const bool with_bus : {true, false}) {
    ScopedEnv env;
    if (!with_bus)
      env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    for (const char* name : kNames) {
      ASSERT_TRUE(reveal_in_explorer(library / name / name).has_value()) << name;
    }
  }
  // Each started program records on its own, so the order of the records is theirs.
  auto launches = xdg_open.wait_for_launches(2 * std::size(kNames));
  std::vector<RecordingProgram::Launch> expected;
  for (int round = 0; round < 2; ++round) {
    for (const char* name : kNames)
      expected.push_back({(library / name).string()});
  }
  // Both lists are sorted, so the comparison checks which folders were opened and how often, not
  // when.
  std::ranges::sort(launches);
  std::ranges::sort(expected);
  EXPECT_EQ(launches, expected);
}

// With PATH naming only an empty folder, xdg-open can't be found, and the system's "no such file"
// text ends the message.
TEST(RevealTest, WithNeitherTheAnswerSaysSo) {
  TempDir empty_bin;
  ScopedEnv env;
  env.set("PATH", empty_bin.path().c_str());
  EXPECT_EQ(reveal_in_explorer("/library/a b.jpg").error(),
            "couldn't open the file manager: No such file or directory");
}

TEST(RevealTest, AFileManagerThatDoesntAnswerDoesntHoldUpTheCall) {
  FileManagerStandIn file_manager(/*hold_answers=*/true);
  RecordingProgram xdg_open("xdg-open");
  // The stand-in never answers while it lives: the call can only return by its own time limit.
  ASSERT_TRUE(reveal_in_explorer("/library/a b.jpg", std::chrono::milliseconds(50)).has_value());
  // A timeout counts as success, so the one call must not be followed by xdg-open, which would
  // open the folder a second time.
  EXPECT_EQ(file_manager.calls().size(), 1u);
  EXPECT_TRUE(xdg_open.launches().empty());
}

}  // namespace
}  // namespace glimmerbox_desktop::reveal
