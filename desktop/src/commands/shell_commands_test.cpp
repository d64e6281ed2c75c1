// The shell commands through the dispatcher, on a served test library whose item has two files,
// with a recording xdg-open first on PATH and a file manager on the test's session bus.

#include "desktop/src/commands/shell_commands.h"

#include <glib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/src/error.h"
#include "core/src/hash.h"
#include "core/src/json.h"
#include "core/src/server/phone_api/pairing.h"
#include "core/src/server/state.h"
#include "core/src/uuid.h"
#include "desktop/src/app_state.h"
#include "desktop/src/open_elsewhere.h"
#include "tests/support/desktop/command_harness.h"
#include "tests/support/desktop/file_manager_stand_in.h"
#include "tests/support/env.h"
#include "tests/support/recording_program.h"
#include "tests/support/server/items_fixture.h"
#include "tests/support/simulated_phone.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_library.h"

namespace glimmerbox_desktop::commands {
namespace {

namespace fs = std::filesystem;
namespace core = glimmerbox_core;
namespace server = glimmerbox_core::server;
using glimmerbox_test::CommandAnswer;
using glimmerbox_test::CommandHarness;
using glimmerbox_test::RecordingProgram;
using glimmerbox_test::TestLibrary;

// The two texts must differ, because stored bytes are looked up by their SHA-256 and the tests
// tell the files apart by content.
constexpr std::string_view kFirstBytes = "the photo as the phone took it";
constexpr std::string_view kSecondBytes = "the photo as it was edited";

CommandAnswer ok(std::string text) {
  return {true, std::move(text)};
}
CommandAnswer failure(std::string text) {
  return {false, std::move(text)};
}

// Doubled braces print as single ones: key K and n 2 give {"assetKey": "K", "n": 2}. The key goes
// in unescaped, so it must not hold quotes or backslashes.
std::string args(std::string_view key, std::uint64_t n) {
  return fmt::format(R"({{"assetKey": "{}", "n": {}}})", key, n);
}

// Gives 0 when the path can't be read. Equal numbers before and after a command show that the file
// wasn't swapped for a new one.
std::uint64_t inode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

class ShellCommands : public ::testing::Test {
 protected:
  // A served library with one item of two files (the first named with a space) and one removed
  // item.
  void SetUp() override {
    harness_.serve(library_.root());
    const server::ServerState served = state();
    glimmerbox_test::SimulatedPhone phone;
    const std::uint16_t port = harness_.served_info().port;
    auto paired = phone.pair(
        server::pairing_qr_text(served.library_id, served.public_key_hex(),
                                served.create_pairing_token({}, {}).value(), {}, std::nullopt),
        glimmerbox_test::with<glimmerbox_test::PairOptions>([&](auto& o) { o.port = port; }));
    ASSERT_TRUE(paired && paired->reply);
    // Items are stored for a paired device, so the phone's own id is used for both.
    const core::Uuid id = *core::parse_uuid_strict(phone.device_id());
    item_ = server::stored_item(served, id, "IMG-1", kFirstBytes, std::nullopt, "Summer day.jpg");
    removed_ = server::stored_item(served, id, "IMG-2", kSecondBytes, std::nullopt, "edited.jpg");
    // The second file of the first item is the second item's stored file.
    server::run_sql(served,
                    fmt::format("INSERT INTO resources VALUES ('{}', '{}', 'edited', {}, "
                                "'edited.jpg', NULL, '2026-12-27T00:00:00Z')",
                                item_, core::hash::sha256_hex(kSecondBytes), kSecondBytes.size()));
    // Comes after the insert: the first item already uses these bytes, so they are still wanted
    // once the second item is gone.
    ASSERT_TRUE(served.remove_items({removed_}));
    auto path = server::with_store(
        served, [](server::store::Store& store) -> std::expected<std::string, server::ApiError> {
          return GX_TRY(store.conn().query_text(fmt::format(
              "SELECT path FROM blobs WHERE sha256 = '{}'", core::hash::sha256_hex(kFirstBytes))));
        });
    ASSERT_TRUE(path);
    first_ = library_.root() / *path;
    // The space matters to the file manager test, where it has to survive being written as a URI
    // and read back.
    ASSERT_NE(core::path_text(first_).find(' '), std::string::npos) << first_;
  }

  server::ServerState state() { return harness_.served_info().state; }

  CommandHarness harness_;
  TestLibrary library_;
  std::string item_;
  std::string removed_;
  fs::path first_;
};

TEST_F(ShellCommands, OnlyALibrarysFileIsOpenedOrShown) {
  RecordingProgram opener("xdg-open");
  // Four ways to miss: a number one past the last file (the item has 0 and 1), a removed item, a
  // key of no valid form, and a key shaped like a path. All give the same text.
  const std::string cases[] = {args(item_, 2), args(removed_, 0), args("not-a-key", 0),
                               args("../../../../etc/passwd", 0)};
  for (const char* command : {"open_elsewhere", "show_in_folder"}) {
    for (const std::string& call : cases) {
      EXPECT_EQ(harness_.invoke(command, call.c_str()), failure(std::string(kFileNotInLibrary)))
          << command << " " << call;
    }
  }
  // From here the key and number are good, so the failure comes from the library's state alone.
  ASSERT_EQ(harness_.invoke("disconnect_library"), ok("null"));
  for (const char* command : {"open_elsewhere", "show_in_folder"}) {
    EXPECT_EQ(harness_.invoke(command, args(item_, 0).c_str()),
              failure("the library was disconnected on the desktop"))
        << command;
  }
  // With nothing served, the call fails before any lookup, so the text differs from a disconnected
  // library's.
  harness_.set_library(host::NoLibrary{});
  EXPECT_EQ(harness_.invoke("open_elsewhere", args(item_, 0).c_str()),
            failure("No library is being served."));
  // One recorder covers the whole test, so this shows that none of the calls above started the
  // opener.
  EXPECT_TRUE(opener.launches().empty());
}

TEST_F(ShellCommands, AFileIsOpenedAsACopyOfItsOwn) {
  RecordingProgram opener("xdg-open");
  EXPECT_EQ(harness_.invoke("open_elsewhere", args(item_, 1).c_str()), ok("null"));
  // The command answers without waiting for the opener, so the record may arrive after the answer.
  const auto launches = opener.wait_for_launches(1);
  ASSERT_EQ(launches.size(), 1u);
  ASSERT_EQ(launches[0].size(), 1u);
  const fs::path copy = launches[0][0];
  // Two levels up, because the copy sits in a subfolder for its item and not directly in the
  // shared folder.
  EXPECT_EQ(copy.parent_path().parent_path(), open_elsewhere::open_elsewhere_dir());
  EXPECT_EQ(glimmerbox_test::read_file(copy), kSecondBytes) << "the second file, not the first";

  // Again: the copy there is used as it is.
  const std::uint64_t inode = inode_of(copy);
  EXPECT_EQ(harness_.invoke("open_elsewhere", args(item_, 1).c_str()), ok("null"));
  const auto again = opener.wait_for_launches(2);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1], launches[0]);
  EXPECT_EQ(inode_of(copy), inode);
}

TEST_F(ShellCommands, WithoutAnOpenerTheCopysPathIsInTheText) {
  glimmerbox_test::TempDir empty;
  glimmerbox_test::ScopedEnv env;
  // An empty directory as the whole PATH makes the opener impossible to find, which gives the
  // system's text for a missing file.
  env.set("PATH", empty.path().c_str());
  const CommandAnswer answer = harness_.invoke("open_elsewhere", args(item_, 0).c_str());
  // The subfolder is the first 16 characters of the key, and the copy keeps the name the item was
  // stored with.
  const fs::path copy =
      open_elsewhere::open_elsewhere_dir() / item_.substr(0, 16) / "Summer day.jpg";
  EXPECT_EQ(answer, failure(fmt::format("couldn't open {}: No such file or directory",
                                        core::path_text(copy))));
}

TEST_F(ShellCommands, AFileIsShownInTheFileManager) {
  RecordingProgram opener("xdg-open");
  {
    // Lives only in this block, so the second call below finds no file manager on the bus.
    glimmerbox_test::FileManagerStandIn file_manager;
    EXPECT_EQ(harness_.invoke("show_in_folder", args(item_, 0).c_str()), ok("null"));
    const auto calls = file_manager.calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].size(), 1u);
    // The file manager is handed a URI, where the space in the name is written as %20, so it is
    // decoded before the paths are compared. GLib allocates the result, which g_free releases.
    gchar* path = g_filename_from_uri(calls[0][0].c_str(), nullptr, nullptr);
    ASSERT_NE(path, nullptr) << calls[0][0];
    EXPECT_EQ(fs::path(path), first_);
    g_free(path);
  }
  // No file manager on the bus: the opener gets the file's folder.
  EXPECT_EQ(harness_.invoke("show_in_folder", args(item_, 0).c_str()), ok("null"));
  const auto launches = opener.wait_for_launches(1);
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0], std::vector<std::string>{core::path_text(first_.parent_path())});
}

TEST_F(ShellCommands, WithNeitherFileManagerNorOpenerTheFileManagerTextComes) {
  glimmerbox_test::TempDir empty;
  glimmerbox_test::ScopedEnv env;
  env.set("PATH", empty.path().c_str());
  const CommandAnswer answer = harness_.invoke("show_in_folder", args(item_, 0).c_str());
  EXPECT_FALSE(answer.ok);
  // Only the fixed start is checked; the reason after it is left open.
  EXPECT_TRUE(answer.text.starts_with("couldn't open the file manager: ")) << answer.text;
}

TEST_F(ShellCommands, ThereIsNoFirewallRuleToAdd) {
  RecordingProgram opener("xdg-open");
  EXPECT_EQ(harness_.invoke("allow_through_firewall"),
            failure("The rule wasn't added: this system has no firewall rule to add"));
  EXPECT_TRUE(opener.launches().empty());
}

TEST(FirewallCommand, AProgramThatCantTellItsOwnPathSaysSo) {
  // The last argument leaves the app without a path of its own, so the command answers before it
  // gets to the firewall call.
  host::App app(host::generate_context(glimmerbox_test::kHarnessIdentifier), {}, std::nullopt);
  // Shared with the responder, so the slot lives as long as either side needs it.
  auto slot = std::make_shared<glimmerbox_test::CallSlot>();
  invoke_command(app, "allow_through_firewall", nullptr,
                 Responder([slot](bool ok, std::string text) { slot->add(ok, std::move(text)); }));
  EXPECT_EQ(slot->wait(), failure(std::string(kUnknownProgram)));
}

}  // namespace
}  // namespace glimmerbox_desktop::commands
