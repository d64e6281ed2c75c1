/*
 * Runs commands by name with JSON arguments through a CommandHarness and compares the exact JSON
 * or error text, then looks at what changed: the served library, the settings file, the folders
 * and the index. Tests first bring the app into a state with serve() or set_library() and queue
 * the dialog's answers before a command asks for a folder. invoke() waits for the answer, while
 * dispatch() hands back a slot for tests where the command must still be pending. The port tells
 * whether the same server is still running.
 */
#include "desktop/src/commands/library_commands.h"

#include <sqlite3.h>

#include <filesystem>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/src/json.h"
#include "core/src/layout.h"
#include "core/src/log.h"
#include "core/src/server/safekeeping/extra_copy.h"
#include "core/src/server/state.h"
#include "core/src/sqlite.h"
#include "core/src/uuid.h"
#include "desktop/src/app_state.h"
#include "desktop/src/commands/folder_dialog.h"
#include "desktop/src/settings.h"
#include "desktop/src/updates.h"
#include "tests/support/desktop/command_harness.h"
#include "tests/support/env.h"
#include "tests/support/recording_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_library.h"
#include "tests/support/test_relay.h"

namespace glimmerbox_desktop::commands {
namespace {

namespace core = glimmerbox_core;
namespace json = glimmerbox_core::json;
using glimmerbox_test::CommandAnswer;
using glimmerbox_test::CommandHarness;
using glimmerbox_test::TestLibrary;
using Dialog = ScriptedFolderDialog;

// The text is the raw JSON, so a command with nothing to tell compares as ok("null"), and a JSON
// string keeps its quotes.
CommandAnswer ok(std::string text) {
  return {true, std::move(text)};
}
CommandAnswer failure(std::string text) {
  return {false, std::move(text)};
}

class LibraryCommands : public ::testing::Test {
 protected:
  // The served library's root, or empty.
  std::filesystem::path served_root() {
    // A command's step can replace the library state on another thread, and `running` points into
    // it. The root is copied out before the lock goes.
    std::lock_guard lock(harness_.state().library_mutex);
    const auto* running = std::get_if<host::Running>(&harness_.state().library);
    return running ? core::server::opened_library(running->handle.info().state).root
                   : std::filesystem::path();
  }
  std::uint16_t served_port() { return harness_.served_info().port; }
  std::string state_word() {
    std::lock_guard lock(harness_.state().library_mutex);
    return std::string(host::status_word(harness_.state().library));
  }
  std::filesystem::path settings_file() {
    return settings::settings_file(host::settings_folder(harness_.app()));
  }
  // A missing file reads as "(none)", which differs from an empty one, so a refusal that created
  // the settings file would show up too.
  std::string settings_bytes() {
    return std::filesystem::exists(settings_file()) ? glimmerbox_test::read_file(settings_file())
                                                    : std::string("(none)");
  }
  // An empty folder on the test library's drive.
  std::filesystem::path empty_folder(std::string_view name) {
    const auto folder = library_.dir() / std::string(name);
    std::filesystem::create_directories(folder);
    return folder;
  }

  CommandHarness harness_;
  TestLibrary library_;
  // A second library with its own root, so that a test can see the served root change from one to
  // the other.
  TestLibrary other_;
};

// Each refusal leaves the served library and the settings file as they were.
TEST_F(LibraryCommands, ChoosingALibraryRefusesWithoutChangingAnything) {
  harness_.serve(library_.root());
  const std::string settings_before = settings_bytes();
  std::uint16_t port = served_port();

  // Holds both marker files, to show that the copy marker wins over library.json: the command
  // answers the path and leaves the served library alone.
  const auto both = empty_folder("both");
  std::filesystem::create_directories(both / ".glimmerbox");
  glimmerbox_test::write_file(both / ".glimmerbox" / "extra-copy.json", "{}");
  glimmerbox_test::write_file(both / ".glimmerbox" / "library.json", "{}");
  const auto empty = empty_folder("empty");
  const auto full = empty_folder("full");
  glimmerbox_test::write_file(full / "photo.jpg", "x");

  // A refusal of switch_library's own comes after it stopped the library, which it then
  // starts again: the same library on a new server.
  struct Case {
    Dialog::Entry entry;
    const char* args;
    CommandAnswer answer;
    bool same_server = true;
  };
  const Case cases[] = {
      {Dialog::Cancel{}, R"({"create": false})", ok("null")},
      {both, R"({"create": false})", ok(json::dump_compact(json::Json(core::path_text(both))))},
      {empty, R"({"create": false})",
       failure("There's no Glimmerbox library in " + core::path_text(empty) +
               ". To start one there, choose New library\xE2\x80\xA6 (it needs an empty folder).")},
      {full, R"({"create": true})",
       failure(core::path_text(full) +
               " isn't empty. Choose an empty folder for a new library, or use \"Open library\" "
               "if it already is one."),
       false},
      {Dialog::Failure{"the portal went away"}, R"({"create": false})",
       failure("the portal went away")},
      {Dialog::Throw{"dialog crashed"}, R"({"create": true})",
       failure("the command's work stopped unexpectedly: dialog crashed")},
  };
  // One entry is pushed for one pick, so no answer is left over for the next case. The Throw case
  // shows that an exception from the dialog becomes a failure text, though choose_library itself
  // catches nothing.
  for (const Case& c : cases) {
    harness_.dialog().push(c.entry);
    EXPECT_EQ(harness_.invoke("choose_library", c.args), c.answer) << c.args;
    EXPECT_EQ(served_root(), library_.root());
    if (c.same_server) {
      EXPECT_EQ(served_port(), port);
    }
    // Read again after each case because the case with the full folder ends on a new server. The
    // dialog failure that follows it must be compared with that server's port, not the first one.
    port = served_port();
    EXPECT_EQ(settings_bytes(), settings_before);
  }
  EXPECT_EQ(harness_.dialog().titles().front(), "Choose the library folder");
  // Titles are kept in the order of the picks. Index 3 is the full folder, the first case with
  // create true; the three before it opened an existing library.
  EXPECT_EQ(harness_.dialog().titles()[3], "Choose an empty folder for the new library");
}

TEST_F(LibraryCommands, ChoosingALibraryOpensOrCreatesIt) {
  harness_.dialog().push(other_.root());
  EXPECT_EQ(harness_.invoke("choose_library", R"({"create": false})"), ok("null"));
  EXPECT_EQ(served_root(), other_.root());
  // A switch that works also saves the new root in the settings, unlike the refusals in the test
  // before.
  EXPECT_EQ(settings::load_settings(host::settings_folder(harness_.app())).library, other_.root());

  const auto fresh = empty_folder("fresh");
  harness_.dialog().push(fresh);
  EXPECT_EQ(harness_.invoke("choose_library", R"({"create": true})"), ok("null"));
  // The folder was empty, so the library files checked below were made by the command.
  EXPECT_EQ(served_root(), fresh);
  EXPECT_TRUE(core::layout::is_library_folder(fresh));

  // A folder that fails to open while a library runs: the old one runs again.
  const auto broken = empty_folder("broken");
  std::filesystem::create_directories(broken / ".glimmerbox");
  // The file's presence is enough for choose_library's own check, whatever it contains. The
  // failure therefore comes from opening the library inside the switch, with a different text from
  // the one for a folder without a library.
  glimmerbox_test::write_file(broken / ".glimmerbox" / "library.json", "junk");
  harness_.dialog().push(broken);
  const CommandAnswer refused = harness_.invoke("choose_library", R"({"create": false})");
  EXPECT_FALSE(refused.ok);
  EXPECT_THAT(refused.text, ::testing::StartsWith("Couldn't open the library in "));
  EXPECT_EQ(served_root(), fresh);
}

TEST_F(LibraryCommands, AHeldDialogLetsTheDispatcherReturnFirst) {
  // The Hold is the only entry, so after the release the pick finds an empty queue and counts as
  // cancelled, which gives the null at the end.
  harness_.dialog().push(Dialog::Hold{});
  const auto held = harness_.dispatch("choose_library", R"({"create": false})");
  EXPECT_TRUE(held.handled);
  // A count of 0 means that the slot has no answer yet, although the dispatcher has returned.
  EXPECT_EQ(held.slot->count(), 0u);
  // A second call of the same command, with a wrong argument type, gets its own answer while the
  // first is still pending. The open dialog doesn't hold up other calls.
  const auto bad = harness_.dispatch("choose_library", R"({"create": "yes"})");
  EXPECT_TRUE(bad.handled);
  EXPECT_EQ(
      bad.slot->wait(),
      failure(
          R"(invalid args `create` for command `choose_library`: invalid type: string "yes", expected a boolean)"));
  // Status still answers while the dialog is open.
  EXPECT_TRUE(harness_.invoke("status").ok);
  EXPECT_EQ(held.slot->count(), 0u);
  // There is no need to wait for holding() first. If the pick hasn't reached the Hold yet,
  // released_ stays set and the Hold lets it through at once.
  harness_.dialog().release();
  EXPECT_EQ(held.slot->wait(), ok("null"));
}

TEST_F(LibraryCommands, OpeningAnExtraCopyAsTheLibrary) {
  // A copy that was never finished: nothing is touched, not even the marker.
  const auto unfinished = empty_folder("unfinished");
  std::filesystem::create_directories(unfinished / ".glimmerbox");
  glimmerbox_test::write_file(unfinished / ".glimmerbox" / "extra-copy.json", "{}");
  const std::string args = json::dump_compact(json::Json{{"path", core::path_text(unfinished)}});
  EXPECT_EQ(harness_.invoke("open_extra_copy_as_library", args.c_str()),
            failure("This extra copy was never finished, so it can't be opened as the library "
                    "yet."));
  EXPECT_TRUE(std::filesystem::exists(unfinished / ".glimmerbox" / "extra-copy.json"));
  // Exactly one file is left, so the marker wasn't retired under another name beside the original
  // either.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(unfinished / ".glimmerbox"),
                          std::filesystem::directory_iterator()),
            1);

  // A finished copy: the other library, once served so that it has its index, with a marker.
  harness_.serve(other_.root());
  // Stops serving the library, so that the served root checked after the command can only come
  // from the command.
  harness_.set_library(host::NoLibrary{});
  glimmerbox_test::write_file(other_.root() / ".glimmerbox" / "extra-copy.json", "{}");
  const std::string copy = json::dump_compact(json::Json{{"path", core::path_text(other_.root())}});
  core::log::Capture log;
  EXPECT_EQ(harness_.invoke("open_extra_copy_as_library", copy.c_str()), ok("null"));
  EXPECT_EQ(served_root(), other_.root());
  EXPECT_TRUE(
      log.contains("INFO glimmerbox_desktop: an extra copy opened as the library library="));
  EXPECT_FALSE(std::filesystem::exists(other_.root() / ".glimmerbox" / "extra-copy.json"));
  // The retired marker's name has an ending that the test doesn't know, so the folder is searched
  // for the fixed beginning.
  bool retired = false;
  for (const auto& entry : std::filesystem::directory_iterator(other_.root() / ".glimmerbox")) {
    retired |= entry.path().filename().string().starts_with("extra-copy.json.opened-as-library-");
  }
  EXPECT_TRUE(retired);

  // The same copy again: its marker is gone.
  const CommandAnswer again = harness_.invoke("open_extra_copy_as_library", copy.c_str());
  EXPECT_FALSE(again.ok);
  EXPECT_THAT(again.text, ::testing::StartsWith("Couldn't turn the copy into a library: "));
}

TEST_F(LibraryCommands, RetryInEachState) {
  // With no library there is nothing to try again: the answer is null and the state stays as it
  // is.
  EXPECT_EQ(harness_.invoke("retry"), ok("null"));
  EXPECT_EQ(state_word(), "no_library");

  harness_.serve(library_.root());
  // The same port after the retry shows that a running library isn't restarted.
  const std::uint16_t port = served_port();
  EXPECT_EQ(harness_.invoke("retry"), ok("null"));
  EXPECT_EQ(served_port(), port);

  // The state is set by hand. Retry takes only the path from it, so the error text plays no part
  // and the library, which is sound, opens.
  harness_.set_library(host::Failed{other_.root(), "it failed before"});
  EXPECT_EQ(harness_.invoke("retry"), ok("null"));
  EXPECT_EQ(served_root(), other_.root());

  // The id is that of a real library but the root doesn't exist, so the search finds nothing. The
  // retry answers before any switch and the state stays waiting. With the right root in the same
  // location, the search succeeds further down.
  core::layout::LibraryLocation location{library_.root() / "gone", library_.layout().library_id,
                                         std::nullopt, std::nullopt};
  harness_.set_library(host::Waiting{location, std::nullopt});
  EXPECT_EQ(harness_.invoke("retry"), failure("The library's drive still isn't plugged in."));
  EXPECT_EQ(state_word(), "waiting");
  location.root = library_.root();
  harness_.set_library(host::Waiting{location, std::nullopt});
  EXPECT_EQ(harness_.invoke("retry"), ok("null"));
  EXPECT_EQ(served_root(), library_.root());
}

TEST_F(LibraryCommands, DisconnectingAndReconnecting) {
  const char* none = "No library is being served.";
  // Both commands stop at served_library, which gives them the same text.
  EXPECT_EQ(harness_.invoke("disconnect_library"), failure(none));
  EXPECT_EQ(harness_.invoke("reconnect_library"), failure(none));
  harness_.serve(library_.root());
  {
    // Plants a pairing offer under its own mutex, to show below that disconnecting clears it.
    std::lock_guard lock(harness_.state().pending_pairing_mutex);
    harness_.state().pending_pairing = host::PendingPairing{"offer", {}, false};
  }
  EXPECT_EQ(harness_.invoke("disconnect_library"), ok("null"));
  EXPECT_FALSE(harness_.state().pending_pairing.has_value());
  // Disconnecting a library that is already disconnected is no error.
  EXPECT_EQ(harness_.invoke("disconnect_library"), ok("null"));
  EXPECT_EQ(harness_.invoke("reconnect_library"), ok("null"));
  // Matched as raw text, so `state` must be the only member of library_link once the library is
  // connected again.
  EXPECT_EQ(harness_.invoke("status").text.find(R"("library_link":{"state":"connected"})") !=
                std::string::npos,
            true);

  // Reconnecting while the folder is away.
  EXPECT_EQ(harness_.invoke("disconnect_library"), ok("null"));
  const auto moved = library_.dir() / "moved-away";
  std::filesystem::rename(library_.root(), moved);
  EXPECT_EQ(harness_.invoke("reconnect_library"), failure("the library's drive isn't plugged in"));
  std::filesystem::rename(moved, library_.root());
}

TEST_F(LibraryCommands, UsingALibraryOnThisPcNeedsAFailedOne) {
  EXPECT_EQ(harness_.invoke("use_library_on_this_pc"),
            failure("No library is waiting to be moved here."));
  // A running library is refused with the same text as none at all: the command accepts the Failed
  // state alone.
  harness_.serve(library_.root());
  EXPECT_EQ(harness_.invoke("use_library_on_this_pc"),
            failure("No library is waiting to be moved here."));
  // Failed, but its keys open here.
  harness_.set_library(host::Failed{library_.root(), "some other trouble"});
  EXPECT_EQ(harness_.invoke("use_library_on_this_pc"),
            failure("this library's keys open here: there's nothing to move"));
  // The refusal comes from the move, before any switch, so the state set above is still there.
  EXPECT_EQ(state_word(), "failed");
}

TEST_F(LibraryCommands, UsingALibraryMadeByAnotherUserWithTwoPairedPhones) {
  // The library is served once under the other user's folders, which gives it an index and keys
  // that don't open for the first user.
  harness_.dirs().use_other_user();
  harness_.serve(other_.root());
  // Stops the server before the test writes to the index and changes the user.
  harness_.set_library(host::NoLibrary{});
  {
    // Writes two phones straight into the index, both with a paired_at time. The block closes the
    // connection before the library is opened again.
    auto conn = core::sqlite::Connection::open(core::layout::index_path(other_.layout()),
                                               SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute(
        "INSERT INTO devices (device_id, name, created_at, public_key, paired_at) VALUES"
        " ('0f6d1a54-9f4e-4d36-8c5e-2f1b8c2a7d10', 'A', '2026-01-01T00:00:00Z', 'k',"
        " '2026-01-01T00:00:00Z'),"
        " ('1a2b3c4d-9f4e-4d36-8c5e-2f1b8c2a7d11', 'B', '2026-01-01T00:00:00Z', 'k',"
        " '2026-01-01T00:00:00Z')"));
  }
  harness_.dirs().use_first_user();
  // Serves the folder as the first user and stores the result as the state, so the failure is a
  // real one from the keys and not a state made up by the test.
  harness_.set_library(host::serve_folder(other_.root(), command_server_start(harness_.app())));
  ASSERT_EQ(state_word(), "failed");
  const CommandAnswer moved = harness_.invoke("use_library_on_this_pc");
  ASSERT_TRUE(moved.ok) << moved.text;
  const json::Json report = *json::parse(moved.text);
  // The two rows added above are the phones that have to pair again. The old keys aren't deleted:
  // the report names the folder that holds them.
  EXPECT_EQ(report["phones_to_pair"], 2);
  EXPECT_TRUE(std::filesystem::is_directory(report["old_keys"].get<std::string>()));
  EXPECT_EQ(served_root(), other_.root());
}

TEST_F(LibraryCommands, UsingALibraryMadeByAnotherUserWithNoPhones) {
  // The same steps as in the test before but with no rows in `devices`, so the report counts 0
  // phones. The old keys are kept in this case too.
  harness_.dirs().use_other_user();
  harness_.serve(other_.root());
  harness_.set_library(host::NoLibrary{});
  harness_.dirs().use_first_user();
  harness_.set_library(host::serve_folder(other_.root(), command_server_start(harness_.app())));
  ASSERT_EQ(state_word(), "failed");
  const CommandAnswer moved = harness_.invoke("use_library_on_this_pc");
  ASSERT_TRUE(moved.ok) << moved.text;
  const json::Json report = *json::parse(moved.text);
  EXPECT_EQ(report["phones_to_pair"], 0);
  EXPECT_TRUE(std::filesystem::is_directory(report["old_keys"].get<std::string>()));
  EXPECT_EQ(state_word(), "running");
}

TEST_F(LibraryCommands, IndexBackups) {
  // Without a library, listing answers an empty list where the other two fail. Their texts differ
  // because the backup stops at served_library and the restore is refused by the host.
  EXPECT_EQ(harness_.invoke("index_backups"), ok("[]"));
  EXPECT_EQ(harness_.invoke("back_up_index_now"), failure("No library is being served."));
  EXPECT_EQ(harness_.invoke("restore_index", R"({"name": "x", "location": "library"})"),
            failure("No library is open."));
  core::layout::LibraryLocation location{library_.root(), library_.layout().library_id,
                                         std::nullopt, std::nullopt};
  // A waiting library has a known location but can't be read: the list is empty again, and the
  // restore now speaks of the drive.
  harness_.set_library(host::Waiting{location, std::nullopt});
  EXPECT_EQ(harness_.invoke("index_backups"), ok("[]"));
  EXPECT_EQ(harness_.invoke("restore_index", R"({"name": "x", "location": "library"})"),
            failure("The library's drive isn't plugged in."));

  harness_.serve(library_.root());
  // Serving a library may already have made backups, so the new one is counted against this number
  // and not against zero.
  const std::size_t before = json::parse(harness_.invoke("index_backups").text)->size();
  EXPECT_EQ(harness_.invoke("back_up_index_now"), ok("null"));
  const json::Json list = *json::parse(harness_.invoke("index_backups").text);
  ASSERT_EQ(list.size(), before + 1);
  EXPECT_EQ(list[0]["kind"], "daily");
  EXPECT_TRUE(list[0]["summary"].is_object());
  EXPECT_TRUE(list[0]["problem"].is_null());
  // A name that isn't in the list is refused by its own text, and the library is still served
  // afterwards.
  EXPECT_EQ(harness_.invoke("restore_index", R"({"name": "nope.db", "location": "library"})"),
            failure("There's no index backup called nope.db any more."));
  EXPECT_EQ(served_root(), library_.root());

  // A file in place of the backups folder: the backup fails, and status shows its text once the
  // folder can be listed again.
  const auto backups = library_.root() / ".glimmerbox" / "backups";
  std::filesystem::remove_all(backups);
  glimmerbox_test::write_file(backups, "not a folder");
  const CommandAnswer failed = harness_.invoke("back_up_index_now");
  EXPECT_FALSE(failed.ok);
  std::filesystem::remove(backups);
  std::filesystem::create_directory(backups);
  const json::Json status = *json::parse(harness_.invoke("status").text);
  ASSERT_TRUE(status["index_backups"].is_object()) << status.dump();
  // Status may put more words around the error, so the command's text is only looked for inside
  // it.
  EXPECT_THAT(status["index_backups"]["last_error"].get<std::string>(),
              ::testing::HasSubstr(failed.text));
}

TEST_F(LibraryCommands, TheUpdateCommandsAnswerFromTheUpdateState) {
  // A dev build: no updater.
  EXPECT_EQ(harness_.invoke("update_status"),
            ok(R"({"release":false,"version":"0.1.2","auto":true,"checking":false,)"
               R"("checked_at":null,"ready":null,"waiting_for":null,"error":null,)"
               R"("last_update":null})"));
  EXPECT_EQ(harness_.invoke("install_update_now"), failure("no updater"));

  // With the update state of a release build.
  auto state = std::make_shared<updates::UpdateState>();
  // Of these values only the version reaches the status answer, as "ready":"0.1.3".
  state->ready = updates::ReadyUpdate{"0.1.3", "https://x/p.deb", "sig", "bytes", ""};
  state->waiting_for = "on this PC an update installs only when you choose Install now";
  // The state in the store is what turns "release" to true in the answer below; the harness itself
  // is the same one as before.
  ASSERT_TRUE(harness_.app().state().manage(state));
  // The saved setting is where "auto":false in the next answer comes from. It was true by default
  // in the first one.
  EXPECT_EQ(harness_.invoke("set_auto_update", R"({"on": false})"), ok("null"));
  EXPECT_EQ(harness_.invoke("update_status"),
            ok(R"({"release":true,"version":"0.1.2","auto":false,"checking":false,)"
               R"("checked_at":null,"ready":"0.1.3","waiting_for":"on this PC an update )"
               R"(installs only when you choose Install now","error":null,"last_update":null})"));
}

TEST_F(LibraryCommands, TheSmallCommandsThatForward) {
  EXPECT_EQ(harness_.invoke("check_for_update"), failure("Dev builds don't update."));
  // Doubled braces are fmt's way to write one brace. A dev build has no state for starting at
  // login, hence the null.
  EXPECT_EQ(harness_.invoke("app_info"),
            ok(fmt::format(R"({{"version":"{}","release":false,"start_with_windows":null}})",
                           harness_.app().context().version)));
  EXPECT_EQ(harness_.invoke("set_start_with_windows", R"({"on": true})"),
            failure("Dev builds don't start at login."));
  // The account commands are refused for the missing library here. Once a library is served below,
  // the same calls get as far as the relay check and answer its text.
  EXPECT_EQ(harness_.invoke("sign_up", R"({"email": "a@b", "code": "1"})"),
            failure("No library is being served."));
  EXPECT_EQ(harness_.invoke("ask_for_account_code", R"({"email": "a@b"})"),
            failure("No library is being served."));
  EXPECT_EQ(harness_.invoke("open_folder", R"({"which": "nope"})"),
            failure("nothing to open for nope"));
  // Asked twice, the code must be the same: the second call returns the first one's answer.
  const CommandAnswer first = harness_.invoke("install_code");
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(harness_.invoke("install_code"), first);

  EXPECT_EQ(harness_.invoke("set_auto_update", R"({"on": false})"), ok("null"));
  EXPECT_EQ(settings::load_settings(host::settings_folder(harness_.app())).auto_update, false);
  EXPECT_EQ(harness_.invoke("set_auto_update", R"({"on": true})"), ok("null"));
  EXPECT_EQ(settings::load_settings(host::settings_folder(harness_.app())).auto_update, true);

  harness_.serve(library_.root());
  // Serving the library has saved its location. Changing one setting must keep the others, so the
  // location is compared before and after.
  const auto settings_before = settings::load_settings(host::settings_folder(harness_.app()));
  EXPECT_EQ(harness_.invoke("set_auto_update", R"({"on": false})"), ok("null"));
  auto settings_after = settings::load_settings(host::settings_folder(harness_.app()));
  EXPECT_EQ(settings_after.location, settings_before.location);
  EXPECT_EQ(settings_after.auto_update, false);
  EXPECT_EQ(harness_.invoke("sign_up", R"({"email": "a@b", "code": "1"})"),
            failure("this desktop isn't using the relay"));
  EXPECT_EQ(harness_.invoke("ask_for_account_code", R"({"email": "a@b"})"),
            failure("this desktop isn't using the relay"));

  // A file in place of the settings folder.
  std::filesystem::remove_all(host::settings_folder(harness_.app()));
  glimmerbox_test::write_file(host::settings_folder(harness_.app()), "x");
  const CommandAnswer unsaved = harness_.invoke("set_auto_update", R"({"on": true})");
  EXPECT_FALSE(unsaved.ok);
  EXPECT_THAT(unsaved.text, ::testing::StartsWith("Couldn't save the setting: "));
}

// A release build reads and switches its autostart entry, in the test's own config folder.
TEST(StartingAtLogin, AReleaseBuildTurnsItsEntryOnAndOff) {
  // The release identifier makes the harness a release build; the fixture's harness is a dev
  // build, which refuses to start at login.
  CommandHarness harness(host::kReleaseIdentifier);
  const std::string version = harness.app().context().version;
  // The state is a JSON string here, "on" or "off", where a dev build answers null.
  const auto info = [&](const char* word) {
    return ok(fmt::format(R"({{"version":"{}","release":true,"start_with_windows":"{}"}})", version,
                          word));
  };
  // The variable is read after the harness is made and must be set by then, since a path can't be
  // built from a null pointer.
  const std::filesystem::path entry = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) /
                                      "autostart" /
                                      (std::string(host::kReleaseIdentifier) + ".desktop");
  EXPECT_EQ(harness.invoke("app_info"), info("off"));
  EXPECT_EQ(harness.invoke("set_start_with_windows", R"({"on": true})"), ok("null"));
  EXPECT_TRUE(std::filesystem::exists(entry));
  EXPECT_EQ(harness.invoke("app_info"), info("on"));
  // The command writes the setting as well as the autostart entry.
  EXPECT_EQ(settings::load_settings(host::settings_folder(harness.app())).start_with_windows, true);
  EXPECT_EQ(harness.invoke("set_start_with_windows", R"({"on": false})"), ok("null"));
  EXPECT_EQ(harness.invoke("app_info"), info("off"));
}

// The account requests of a served library through a relay of the test's own: the answers, and a
// relay's refusal in the user's words.
TEST(AccountCommands, AskForACodeAndSignUpThroughTheRelay) {
  glimmerbox_test::TestRelay relay;
  CommandHarness harness;
  // The relay's address and certificate are set before the library is served, so that the server
  // has them when it starts.
  glimmerbox_test::ScopedEnv env;
  env.set("GLIMMERBOX_RELAY", relay.endpoint().c_str());
  env.set("SSL_CERT_FILE", relay.certificate_file().c_str());
  TestLibrary library;
  harness.serve(library.root());

  relay.script_accounts({glimmerbox_test::AccountScript::Mode::Answer,
                         R"({"type":"code","expires_at":"2026-12-27T10:00:00Z"})", false});
  EXPECT_EQ(harness.invoke("ask_for_account_code", R"({"email": "me@example.org"})"),
            ok(R"("2026-12-27T10:00:00Z")"));
  // The relay's own message is "no". The user gets a text chosen by the code, bad_code, and not
  // that message.
  relay.script_accounts({glimmerbox_test::AccountScript::Mode::Answer,
                         R"({"type":"error","code":"bad_code","message":"no"})", false});
  EXPECT_EQ(harness.invoke("sign_up", R"({"email": "me@example.org", "code": "9"})"),
            failure("That code isn't right. Check the email and try again."));
  // The relay's answer carries a token of 64 characters, but the command passes on only the
  // boolean, so the token isn't in its answer.
  relay.script_accounts(
      {glimmerbox_test::AccountScript::Mode::Answer,
       fmt::format(R"({{"account_token":"{}","created":true}})", std::string(64, 'a')), false});
  EXPECT_EQ(harness.invoke("sign_up", R"({"email": "me@example.org", "code": "482913"})"),
            ok("true"));
  // The email of the sign-up that worked is kept and shown by status.
  EXPECT_EQ(json::parse(harness.invoke("status").text).value()["account_email"], "me@example.org");
  const auto requests = relay.account_requests();
  // One request for a code and two sign-ups: the refused one reached the relay too.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(json::parse(requests[0]).value(),
            json::Json::parse(R"({"type":"code","email":"me@example.org"})"));
  // Stops serving while the library folder and the environment still exist. Both are declared
  // after the harness, so they would be destroyed before it.
  harness.set_library(host::NoLibrary{});
}

TEST_F(LibraryCommands, OpenFolderStartsTheFileManagerOnTheLibrary) {
  // Stands in for the real xdg-open and must exist before the command runs, so that the launch is
  // recorded and no file manager opens.
  glimmerbox_test::RecordingProgram opener("xdg-open");
  harness_.serve(library_.root());
  EXPECT_EQ(harness_.invoke("open_folder", R"({"which": "library", "deviceId": null})"),
            ok("null"));
  // Waits for the launch because the program runs as a process of its own and can record it after
  // the command has answered. Its one argument is the library's root.
  EXPECT_EQ(
      opener.wait_for_launches(1),
      (std::vector<glimmerbox_test::RecordingProgram::Launch>{{core::path_text(library_.root())}}));
}

TEST_F(LibraryCommands, OpenFolderWaitsForTheStoreLockOffTheCallingThread) {
  harness_.serve(library_.root());
  // While the test holds this lock, the command can't finish. If it took the lock on the calling
  // thread, the dispatch below would not return.
  std::optional<core::server::StoreGuard> held = harness_.hold_store_lock();
  ASSERT_TRUE(held);
  const auto started =
      harness_.dispatch("open_folder", R"({"which": "phone", "deviceId": "nobody"})");
  EXPECT_TRUE(started.handled);
  EXPECT_EQ(started.slot->count(), 0u);
  // Gives the lock back so that the step can go on. It then fails because no phone has the id
  // "nobody".
  held.reset();
  EXPECT_FALSE(started.slot->wait().ok);
}

}  // namespace
}  // namespace glimmerbox_desktop::commands

namespace glimmerbox_desktop::commands {
namespace {

using glimmerbox_test::CommandHarness;

// Through the program's own table and bodies: every name is handled, and names that are not
// exactly one are answered by the bridge core, the dispatcher never having called the responder.
TEST(ProgramTable, EveryNameIsHandledAndOthersAreNotFound) {
  CommandHarness harness;
  for (const CommandSpec& command : command_table()) {
    // The arguments are empty, so commands that need some answer a failure; only that the name is
    // known matters here. Waiting for the answer finishes one command before the next one starts.
    const auto started = harness.dispatch(command.name, "{}");
    EXPECT_TRUE(started.handled) << command.name;
    started.slot->wait();
  }
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length of the name with a zero byte, which would otherwise end at
  // "sta". The last two names differ from a real one in the final letter and by one extra
  // character, so a comparison of beginnings or lengths alone would accept them.
  for (const std::string_view name :
       {"Status"sv, "status "sv, " status"sv, ""sv, "stat"sv, "sta\0us"sv,
        "open_extra_copy_as_librarx"sv, "open_extra_copy_as_library1"sv}) {
    bool called = false;
    Responder responder([&](bool, std::string) { called = true; });
    EXPECT_FALSE(dispatch_command(harness.app(), name, nullptr, responder));
    EXPECT_FALSE(called);
    // The responder gets its answer only after the check, and while `called`, which it refers to,
    // still exists.
    responder.fail("released");
    EXPECT_EQ(harness.invoke(name),
              (glimmerbox_test::CommandAnswer{false, fmt::format("Command {} not found", name)}));
  }
}

}  // namespace
}  // namespace glimmerbox_desktop::commands

namespace glimmerbox_desktop::commands {
namespace {

using glimmerbox_test::CommandAnswer;
using glimmerbox_test::CommandHarness;
using glimmerbox_test::TestLibrary;

// Keeps one harness and one library for the restore tests. The helpers read the state through the
// commands where they can; the pairing offer is read under its mutex and the item count from the
// index file itself.
class Restore : public ::testing::Test {
 protected:
  json::Json list() {
    const CommandAnswer answer = harness_.invoke("index_backups");
    EXPECT_TRUE(answer.ok) << answer.text;
    return *json::parse(answer.text);
  }
  std::string library_id() {
    return json::parse(harness_.invoke("status").text).value()["library_id"];
  }
  void offer() {
    std::lock_guard lock(harness_.state().pending_pairing_mutex);
    harness_.state().pending_pairing = host::PendingPairing{"offer", {}, false};
  }
  bool offered() {
    std::lock_guard lock(harness_.state().pending_pairing_mutex);
    return harness_.state().pending_pairing.has_value();
  }
  // The served index's items, read beside the server.
  std::int64_t stored_items() {
    // A second, read-only connection, so the count comes from the file on disk and can't change
    // what the server is using.
    auto conn = core::sqlite::Connection::open(core::layout::index_path(library_.layout()),
                                               SQLITE_OPEN_READONLY);
    EXPECT_TRUE(conn);
    auto statement = conn->prepare("SELECT COUNT(*) FROM assets");
    EXPECT_TRUE(statement && statement->step().value_or(false));
    // No count can be -1, so a statement that couldn't be prepared also fails the caller's
    // comparison.
    return statement ? statement->column_int64(0) : -1;
  }

  CommandHarness harness_;
  TestLibrary library_;
};

TEST_F(Restore, BackupsOfOneNameInBothPlacesAreToldApartAndADamagedOneHasItsProblem) {
  harness_.serve(library_.root());
  ASSERT_EQ(harness_.invoke("back_up_index_now").text, "null");
  const json::Json both = list();
  // Asserted because the lines below read the first two entries.
  ASSERT_GE(both.size(), 2u);
  // One backup is kept in two places under one name, so a name alone doesn't identify it. This is
  // why restore_index also takes a location.
  EXPECT_EQ(both[0]["name"], both[1]["name"]);
  EXPECT_EQ(both[0]["location"], "library");
  EXPECT_EQ(both[1]["location"], "this_pc");

  // The date in the name is older than that of the other backups, which puts the file last in the
  // list. It is still listed although it can't be read, with a problem in place of a summary.
  const auto damaged =
      library_.root() / ".glimmerbox" / "backups" / "library-20000101T000000.000Z-daily.db";
  glimmerbox_test::write_file(damaged, "not an index");
  const json::Json with_damaged = list();
  const json::Json& last = with_damaged.back();
  EXPECT_EQ(last["name"], "library-20000101T000000.000Z-daily.db");
  EXPECT_TRUE(last["summary"].is_null());
  EXPECT_TRUE(last["problem"].is_string());

  // The failed library's backups are listed too.
  const std::size_t count = with_damaged.size();
  // Listing works from the library's path, so the count stays the same with no server running.
  harness_.set_library(host::Failed{library_.root(), "it failed"});
  EXPECT_EQ(list().size(), count);
}

TEST_F(Restore, ARestoreThatFailsOrWorksStartsTheLibraryAgain) {
  harness_.serve(library_.root());
  const std::string id = library_id();
  ASSERT_EQ(harness_.invoke("back_up_index_now").text, "null");
  const json::Json backups = list();
  const std::string name = backups[0]["name"];
  const std::string args = json::dump_compact(json::Json{{"name", name}, {"location", "library"}});
  // A well-formed name that isn't in that place: the restore is refused and the library keeps its
  // id.
  const std::string elsewhere = json::dump_compact(
      json::Json{{"name", "library-20000101T000000.000Z-daily.db"}, {"location", "this_pc"}});
  EXPECT_EQ(harness_.invoke("restore_index", elsewhere.c_str()),
            failure("There's no index backup called library-20000101T000000.000Z-daily.db any "
                    "more."));
  EXPECT_EQ(library_id(), id);

  // Two photos that reached the library's folder after the backup: the restore finds them.
  const auto month = library_.root() / "Ann's phone" / "2024" / "2024-06";
  // The two contents differ, so both files count as items and the report has 0 duplicate copies.
  glimmerbox_test::write_file(month / "IMG_0001.JPG", "first photo");
  glimmerbox_test::write_file(month / "IMG_0002.JPG", "second photo");
  // An offer made before the restore must be gone after it, which is checked below.
  offer();
  const CommandAnswer restored = harness_.invoke("restore_index", args.c_str());
  ASSERT_TRUE(restored.ok) << restored.text;
  // Neither photo was in the backup, so both items come from the search of the library's folder.
  EXPECT_EQ(stored_items(), 2);
  const json::Json view = *json::parse(restored.text);
  ASSERT_TRUE(view["report"]["set_aside"].is_string()) << restored.text;
  // The index that was replaced isn't deleted but moved to the set-aside folder, and the report
  // says where.
  EXPECT_THAT(view["report"]["set_aside"].get<std::string>(),
              ::testing::StartsWith(core::path_text(library_.root() / ".glimmerbox" / "backups" /
                                                    "set-aside" / "library-")));
  // Compares the whole text, which fixes the names and the order of the members too. The set-aside
  // path is taken from the answer because its full name isn't known beforehand.
  EXPECT_EQ(restored.text,
            fmt::format(R"({{"report":{{"recovered_items":2,"recovered_other_files":0,)"
                        R"("adopted_files":0,"recovered_waiting_files":0,"duplicate_copies":0,)"
                        R"("set_aside":"{}","unreadable_files":0}},"removals_reapplied":0,)"
                        R"("items_removed_again":0,"error":null}})",
                        view["report"]["set_aside"].get<std::string>()));
  EXPECT_FALSE(offered());
  EXPECT_EQ(library_id(), id);

  // The backup damaged after the list: the library runs again on its old index.
  glimmerbox_test::write_file(library_.root() / ".glimmerbox" / "backups" / name, "damaged");
  // The same arguments as in the restore that worked, so the damaged file alone makes the
  // difference.
  const CommandAnswer failed = harness_.invoke("restore_index", args.c_str());
  EXPECT_FALSE(failed.ok);
  EXPECT_THAT(failed.text, ::testing::StartsWith("The index wasn't restored: "));
  EXPECT_EQ(library_id(), id);
  // The two items from the first restore are still there: the failed one left the index in use as
  // it was.
  EXPECT_EQ(stored_items(), 2);
  EXPECT_EQ(json::parse(harness_.invoke("status").text).value()["state"], "running");
}

}  // namespace
}  // namespace glimmerbox_desktop::commands
