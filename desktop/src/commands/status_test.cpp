/*
 * Drives the status command through a command harness in each of the desktop's library states and
 * checks the JSON it answers. A test first puts a state in place with set_library, start_in or
 * serve, and then invokes the command. Several tests compare the whole answer as text, so the
 * order of the keys counts as much as their values: expected_status gives the record of nulls to
 * fill in, and running_record fills it for a served library. Values that move by themselves are
 * copied from the answer into the expected record. The last test stands apart from the fixture,
 * because it needs a process of its own.
 */
#include "desktop/src/commands/status.h"

#include <sched.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/src/drives.h"
#include "core/src/json.h"
#include "core/src/layout.h"
#include "core/src/platform/services.h"
#include "core/src/rfc3339.h"
#include "core/src/server/safekeeping/extra_copy.h"
#include "core/src/server/state.h"
#include "core/src/sqlite.h"
#include "core/src/uuid.h"
#include "desktop/src/app_state.h"
#include "desktop/src/commands/library_commands.h"
#include "desktop/src/settings.h"
#include "tests/support/desktop/command_harness.h"
#include "tests/support/fake_mounts.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_library.h"

namespace glimmerbox_desktop::commands {
namespace {

namespace core = glimmerbox_core;
namespace json = glimmerbox_core::json;
using glimmerbox_test::CommandAnswer;
using glimmerbox_test::CommandHarness;
using glimmerbox_test::TestLibrary;

// The record with every optional key null, every list [] and other_pc false, with `fill`'s keys
// in place; the keys of `fill` must be the record's own.
std::string expected_status(const json::OrderedJson& fill) {
  // The order of the keys in this literal is the order the answer must have: an OrderedJson keeps
  // keys as they were inserted, and the comparison is made on the dumped text. A key added to or
  // moved in the record has to be changed here as well.
  json::OrderedJson out = json::OrderedJson::parse(
      R"({"state":null,"error":null,"library_path":null,"library_id":null,)"
      R"("library_available":null,"library_link":null,"drive":null,"copy_at":null,)"
      R"("free_bytes":null,"phone_url":null,"mdns_name":null,"mdns_error":null,)"
      R"("phone_logs_dir":null,"relay":null,"devices":[],"index_backups":null,)"
      R"("library_seq":null,"total_bytes":null,"active_uploads":[],"freed_items":null,)"
      R"("pc_previews":null,"free_up_problems":[],"extra_copy":null,"account_email":null,)"
      R"("other_pc":false})");
  for (const auto& [key, value] : fill.items()) {
    // Assigning to an unknown key would append it at the end, and the later text comparison would
    // then fail without saying why; this check names the key.
    EXPECT_TRUE(out.contains(key)) << key;
    out[key] = value;
  }
  return json::dump_compact(out);
}

// GoogleTest builds a new fixture for each test, so no test sees the library state or the folder
// that another one left.
class StatusTest : public ::testing::Test {
 protected:
  // Gives the raw text, since parsing could lose the order of the keys. A failed command is
  // recorded as a test failure, but its text is still returned.
  std::string status_text() {
    const CommandAnswer answer = harness_.invoke("status");
    EXPECT_TRUE(answer.ok) << answer.text;
    return answer.text;
  }
  // For tests that look at single keys; those that compare whole records parse status_text() into
  // an OrderedJson themselves.
  json::Json status() { return *json::parse(status_text()); }

  // Serves the folder as the program's first start would: Running, or Failed with its text.
  void start_in(const std::filesystem::path& folder) {
    // Whatever serve_folder gives is stored, a failure included, so a test that needs one outcome
    // has to look at the variant in state().library afterwards.
    harness_.set_library(host::serve_folder(folder, command_server_start(harness_.app())));
  }

  host::ServerHandleInfo served_info() { return harness_.served_info(); }

  // The served library's record, connected, with these phones and uploads. What the machine
  // changes between two looks (the drive's free space, the index's backups) is taken from
  // `answer` once its form is checked; everything else is known here.
  std::string running_record(const host::ServerHandleInfo& info, const json::OrderedJson& answer,
                             const json::OrderedJson& devices, const json::OrderedJson& uploads) {
    // These checks also reject null, the value of a piece that couldn't be read; without them such
    // a null would be copied into the expected record and match itself. They are EXPECTs because
    // GoogleTest allows ASSERTs only in functions that return void.
    EXPECT_TRUE(answer["free_bytes"].is_number_unsigned());
    EXPECT_TRUE(answer["total_bytes"].is_number_unsigned());
    EXPECT_TRUE(answer["library_seq"].is_number_integer());
    EXPECT_TRUE(answer["index_backups"].is_object());
    EXPECT_TRUE(answer["index_backups"]["last_error"].is_null());
    // Asked for here and not copied from the answer, so that phone_url is really checked: address
    // and port when the PC has an address, null when it has none.
    const auto address = core::platform::local_ipv4();
    const core::layout::LibraryLayout opened = core::server::opened_library(info.state);
    // No Avahi daemon answers here: no name, and the announcement's failure text.
    EXPECT_FALSE(info.mdns.has_value());
    // Keys not named here keep their empty value, among them error, copy_at, relay, extra_copy and
    // account_email. A test whose library has an extra copy therefore can't use this record and
    // checks its keys one by one.
    return expected_status(
        {{"state", "running"},
         {"library_path", core::path_text(library_.root())},
         {"library_id", core::uuid_text(library_.layout().library_id)},
         {"library_available", true},
         {"library_link", {{"state", "connected"}}},
         {"drive", core::drives::to_json(opened.drive)},
         {"free_bytes", answer["free_bytes"]},
         {"phone_url",
          address ? json::Json(fmt::format("http://{}:{}", address->to_string(), info.port))
                  : json::Json(nullptr)},
         {"mdns_error", info.mdns ? json::Json(nullptr) : json::Json(info.mdns.error())},
         {"phone_logs_dir", core::path_text(info.phone_logs_dir.value())},
         {"devices", devices},
         {"index_backups", answer["index_backups"]},
         {"library_seq", answer["library_seq"]},
         {"total_bytes", answer["total_bytes"]},
         {"active_uploads", uploads},
         {"freed_items", 0},
         {"pc_previews", {{"made", 0}, {"couldnt", 0}}}});
  }

  CommandHarness harness_;
  TestLibrary library_;
};

TEST_F(StatusTest, NoLibrary) {
  // No state is set beforehand: a new harness has no library, and only "state" differs from the
  // empty record.
  EXPECT_EQ(status_text(), expected_status({{"state", "no_library"}}));
}

TEST_F(StatusTest, WaitingGivesTheSavedPlaceAndTheCopyWhenOneWasFound) {
  core::layout::LibraryLocation location{library_.root(), library_.layout().library_id,
                                         std::nullopt, std::nullopt};
  // The state is set by hand, so this tests only how it is written. The "copy" folder used below
  // is never created, and its path is still expected in the answer. library_available stays null
  // while waiting; it does not become false.
  harness_.set_library(host::Waiting{location, std::nullopt});
  const std::string id = core::uuid_text(library_.layout().library_id);
  EXPECT_EQ(status_text(), expected_status({{"state", "waiting"},
                                            {"library_path", core::path_text(library_.root())},
                                            {"library_id", id}}));
  harness_.set_library(host::Waiting{location, library_.root() / "copy"});
  EXPECT_EQ(status_text(),
            expected_status({{"state", "waiting"},
                             {"library_path", core::path_text(library_.root())},
                             {"library_id", id},
                             {"copy_at", core::path_text(library_.root() / "copy")}}));
}

// The states that the program's start gives from the saved place: its folder renamed away, and
// the saved root holding the same library on another volume than the saved one (a copy).
TEST_F(StatusTest, WaitingFromTheSavedPlace) {
  const std::string id = core::uuid_text(library_.layout().library_id);
  const auto moved = library_.dir() / "moved-away";
  // The folder has to be gone before the start below, which then finds nothing at the saved root
  // and has no copy to offer.
  std::filesystem::rename(library_.root(), moved);
  settings::Settings renamed;
  renamed.location = core::layout::LibraryLocation{library_.root(), library_.layout().library_id,
                                                   std::nullopt, std::nullopt};
  harness_.set_library(
      host::start_library_from_settings(renamed, command_server_start(harness_.app())));
  EXPECT_EQ(status_text(), expected_status({{"state", "waiting"},
                                            {"library_path", core::path_text(library_.root())},
                                            {"library_id", id}}));
  // Put back because the second half needs a real library at the saved root.
  std::filesystem::rename(moved, library_.root());

  glimmerbox_test::FakeMounts mounts;
  // The root now appears to lie on volume 1111..., while the settings below name 2222.... The
  // library's id matches and the volume does not, so the start waits and offers what it found as a
  // copy: copy_at and library_path are the same folder.
  mounts.mount(library_.root(), "ext4", "11111111-1111-4111-8111-111111111111");
  settings::Settings elsewhere;
  elsewhere.location = core::layout::LibraryLocation{library_.root(), library_.layout().library_id,
                                                     "uuid:22222222-2222-4222-8222-222222222222",
                                                     std::filesystem::path()};
  harness_.set_library(
      host::start_library_from_settings(elsewhere, command_server_start(harness_.app())));
  EXPECT_EQ(status_text(), expected_status({{"state", "waiting"},
                                            {"library_path", core::path_text(library_.root())},
                                            {"library_id", id},
                                            {"copy_at", core::path_text(library_.root())}}));
}

TEST_F(StatusTest, FailedTellsWhetherTheKeysBelongToAnotherUser) {
  // A damaged index with keys that open here.
  start_in(library_.root());
  // A good first start shows that this user can open the library's keys. The failure that follows
  // can then come only from the damaged index, and other_pc stays false.
  ASSERT_TRUE(std::holds_alternative<host::Running>(harness_.state().library));
  // Lets go of the running library before its index file is overwritten.
  harness_.set_library(host::NoLibrary{});
  glimmerbox_test::write_file(library_.root() / ".glimmerbox" / "library.db", "not an index");
  start_in(library_.root());
  const auto* failed = std::get_if<host::Failed>(&harness_.state().library);
  ASSERT_NE(failed, nullptr);
  // Only the beginning of the text is fixed by the test; the rest is taken from the state, and the
  // answer must repeat it word for word. The library's id stays null in a failed record, which has
  // just the path.
  const std::string error = failed->error;
  EXPECT_THAT(error, ::testing::StartsWith("Couldn't start the server: "));
  EXPECT_EQ(status_text(), expected_status({{"state", "failed"},
                                            {"error", error},
                                            {"library_path", core::path_text(library_.root())}}));

  // A library whose keys were made by another user.
  TestLibrary other;
  // The user has to be switched before the first start, because that start makes the keys.
  // Switching back once the library is let go leaves a folder whose keys the first user can't
  // open.
  harness_.dirs().use_other_user();
  start_in(other.root());
  ASSERT_TRUE(std::holds_alternative<host::Running>(harness_.state().library));
  harness_.set_library(host::NoLibrary{});
  harness_.dirs().use_first_user();
  start_in(other.root());
  ASSERT_TRUE(std::holds_alternative<host::Failed>(harness_.state().library));
  EXPECT_EQ(status()["other_pc"], true);

  // The failed folder deleted since.
  std::filesystem::remove_all(other.root());
  // The state is still the same Failed value, yet the flag has changed: other_pc is worked out
  // from the folder at each status call and not kept from the failed start.
  EXPECT_EQ(status()["other_pc"], false);
  EXPECT_EQ(status()["state"], "failed");
}

TEST_F(StatusTest, AFolderNameThatIsNotUtf8IsWrittenWithReplacementCharacters) {
  // The byte 0xFF can't occur in UTF-8. The folder isn't created, since the Failed state is set by
  // hand.
  const std::filesystem::path odd = library_.dir() / "lib\xff";
  harness_.set_library(host::Failed{odd, "gone"});
  // JSON text has to be UTF-8, so the one bad byte is written as U+FFFD, which takes the three
  // bytes EF BF BD.
  EXPECT_EQ(status()["library_path"], core::path_text(library_.dir().path()) + "/lib\xEF\xBF\xBD");
}

TEST_F(StatusTest, RunningConnectedAndThenDisconnected) {
  harness_.serve(library_.root());
  const host::ServerHandleInfo info = served_info();
  // Asked for once and then parsed, so that the values copied into the expected record come from
  // the very answer being compared.
  const std::string running_text = status_text();
  const json::OrderedJson running = json::OrderedJson::parse(running_text);
  EXPECT_EQ(running_text,
            running_record(info, running, json::OrderedJson::array(), json::OrderedJson::array()));

  ASSERT_EQ(harness_.invoke("disconnect_library"), (CommandAnswer{true, "null"}));
  const std::string away_text = status_text();
  const json::OrderedJson away = json::OrderedJson::parse(away_text);
  ASSERT_TRUE(away["library_link"]["since"].is_string()) << away_text;
  // A disconnected library still counts as "running": only library_available and library_link tell
  // the difference. What is known without opening the library (path, id, drive, phone_url, logs
  // folder) stays, while free space, counts and backups go back to null and the lists to [].
  // "unplugged" is false because a command alone ended the connection.
  EXPECT_EQ(away_text, expected_status({{"state", "running"},
                                        {"library_path", running["library_path"]},
                                        {"library_id", running["library_id"]},
                                        {"library_available", false},
                                        {"library_link",
                                         {{"state", "disconnected"},
                                          {"since", away["library_link"]["since"]},
                                          {"unplugged", false}}},
                                        {"drive", running["drive"]},
                                        {"phone_url", running["phone_url"]},
                                        {"mdns_error", running["mdns_error"]},
                                        {"phone_logs_dir", running["phone_logs_dir"]}}));
}

TEST_F(StatusTest, RunningWithTwoPhonesOnePendingCountsOnlyRecentUploads) {
  harness_.serve(library_.root());
  const host::ServerHandleInfo info = served_info();
  // A second connection writes the rows straight into the served index, without any pairing or
  // upload. The flags leave out SQLITE_OPEN_CREATE, so the open fails if the server hasn't made
  // the index.
  auto conn = core::sqlite::Connection::open(core::layout::index_path(library_.layout()),
                                             SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(conn);
  // Gives the time that many seconds ago, cut to whole seconds.
  const auto ago = [](int seconds) {
    return *core::format_rfc3339(std::chrono::time_point_cast<std::chrono::seconds>(
        std::chrono::system_clock::now() - std::chrono::seconds(seconds)));
  };
  const std::string a = "0f6d1a54-9f4e-4d36-8c5e-2f1b8c2a7d10";
  const std::string b = "1a2b3c4d-9f4e-4d36-8c5e-2f1b8c2a7d11";
  const std::string paired_a = ago(1000);
  const std::string paired_b = ago(2000);
  // {0} and {1} are the phones' ids, {2} and {3} their pairing times, {4} and {5} the times of the
  // two uploads. Phone A's row leaves out paired_by_code and pending, so their defaults must read
  // as false.
  const std::string sql = fmt::format(
      "INSERT INTO devices (device_id, name, created_at, public_key, paired_at) VALUES "
      "('{0}', 'Phone A', '{2}', 'k', '{2}');"
      "INSERT INTO devices (device_id, name, created_at, public_key, paired_at, paired_by_code,"
      " pending) VALUES ('{1}', 'Phone B', '{3}', 'k', '{3}', 1, 1);"
      "INSERT INTO uploads (upload_id, device_id, chunk_size, state, created_at, updated_at)"
      " VALUES ('u1', '{0}', 1, 'receiving', '{4}', '{4}'),"
      " ('u2', '{0}', 1, 'receiving', '{5}', '{5}');",
      a, b, paired_a, paired_b, ago(119), ago(121));
  ASSERT_TRUE(conn->execute(sql));
  // by_code fills "pending" as well, because the rows above set both flags together. The nulls and
  // zeros are what a phone with nothing stored and no optional column set must give.
  const auto phone = [](const std::string& id, const char* name, const std::string& paired_at,
                        bool by_code) {
    return json::OrderedJson{
        {"device_id", id},           {"name", name},       {"desktop_name", nullptr},
        {"platform", nullptr},       {"paired", true},     {"integrity", "unsigned"},
        {"paired_by_code", by_code}, {"pending", by_code}, {"paired_at", paired_at},
        {"revoked_at", nullptr},     {"stored_assets", 0}, {"stored_bytes", 0},
        {"last_stored_at", nullptr}, {"folder", nullptr}};
  };
  const std::string running_text = status_text();
  const json::OrderedJson running = json::OrderedJson::parse(running_text);
  // Newest pairing first; only the upload changed 119 s ago is in progress.
  EXPECT_EQ(running_text,
            running_record(info, running,
                           json::OrderedJson::array({phone(a, "Phone A", paired_a, false),
                                                     phone(b, "Phone B", paired_b, true)}),
                           json::OrderedJson::array({{{"device_id", a}, {"uploads", 1}}})));
}

// The extra copy's record and the preview counts are the served library's own views, written by
// their own writers.
TEST_F(StatusTest, RunningWithAnExtraCopyShowsItsView) {
  const auto usb = library_.dir() / "usb";
  std::filesystem::create_directories(usb);
  glimmerbox_test::FakeMounts mounts;
  // Makes the plain folder look like a drive with a volume id of its own before the copy is
  // started on it.
  mounts.mount(usb, "ext4", "33333333-3333-4333-8333-333333333333");
  harness_.serve(library_.root());
  const host::ServerHandleInfo info = served_info();
  ASSERT_TRUE(info.state.start_extra_copy(usb));
  // The copy's worker makes its first round at once; an empty library's copy ends up to date.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::optional<core::server::CopyView> view;
  while (std::chrono::steady_clock::now() < deadline) {
    // A view that couldn't be read is treated like one that isn't there yet, and the loop looks
    // again.
    view = info.state.extra_copy_status().value_or(std::nullopt);
    if (view && view->last_complete_at) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Fails both when no view ever came and when the first round didn't finish in time; the checks
  // below need a finished copy.
  ASSERT_TRUE(view && view->last_complete_at);
  // The copy's drive's free space moves with everything else the machine writes, so it is left
  // out; and the worker may make another round meanwhile, so the status read must fall between two
  // equal views.
  const auto without_free_space = [](json::OrderedJson record) {
    // The record is passed by value, so the key is removed from a copy and the caller's answer
    // stays whole.
    record.erase("free_bytes");
    return json::dump_compact(record);
  };
  const auto view_text = [&] {
    const auto now = info.state.extra_copy_status().value_or(std::nullopt);
    return now ? without_free_space(core::server::safekeeping::to_json(*now)) : std::string();
  };
  json::OrderedJson running;
  std::string seen;
  // Each try reads the view, then the status, then the view again, and keeps the status only if
  // both views agree. After 20 tries without such a pair, seen is still empty and the comparison
  // below fails.
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::string before = view_text();
    running = json::OrderedJson::parse(status_text());
    ASSERT_TRUE(running["extra_copy"].is_object()) << running.dump();
    if (before == view_text()) {
      seen = before;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(without_free_space(running["extra_copy"]), seen);
  EXPECT_EQ(running["extra_copy"]["state"], "up_to_date");
  // Only the beginning is compared, so the copy may lie in a folder below the drive's root.
  EXPECT_THAT(running["extra_copy"]["root"].get<std::string>(),
              ::testing::StartsWith(core::path_text(usb)));
  EXPECT_EQ(json::dump_compact(running["pc_previews"]), R"({"made":0,"couldnt":0})");
}

TEST_F(StatusTest, RunningAndAwayOnceTheLibraryCheckSawTheFolderGo) {
  harness_.serve(library_.root());
  const auto moved = library_.dir() / "moved-away";
  std::filesystem::rename(library_.root(), moved);
  json::Json link;
  // The server's library check looks every few seconds; a generous bound for it to have looked.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    // Polling status doesn't make the server look; it only reports what the library check has
    // found so far. link lives outside the loop so that the failure message can show the last
    // answer.
    link = status()["library_link"];
    if (link["state"] == "away") {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(link["state"], "away") << link.dump();
  EXPECT_TRUE(link["since"].is_string());
  EXPECT_TRUE(link["reason"].is_string());
  EXPECT_FALSE(link["reason"].get<std::string>().empty());
  // Puts the folder back where the fixture's library_ has it before the fixture is torn down.
  std::filesystem::rename(moved, library_.root());
}

TEST_F(StatusTest, WaitsForTheStoreLockOffTheCallingThread) {
  harness_.serve(library_.root());
  std::optional<core::server::StoreGuard> held = harness_.hold_store_lock();
  ASSERT_TRUE(held);
  // dispatch has to return while this thread holds the store lock. If the command did its work
  // inside dispatch, it would be waiting for a lock that its own thread holds.
  const auto started = harness_.dispatch("status");
  EXPECT_TRUE(started.handled);
  EXPECT_EQ(started.slot->count(), 0u);
  // The lock has to go before the wait below: the answer can't come while it is held, so the two
  // would wait for each other.
  held.reset();
  const CommandAnswer answer = started.slot->wait();
  EXPECT_TRUE(answer.ok) << answer.text;
}

// In a network namespace of its own, which has no route anywhere, the PC has no address for
// phones: phone_url is null and the rest is answered. The namespace is made in a child process,
// before any thread of the test starts.
TEST(StatusWithoutNetwork, PhoneUrlIsNull) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Making a network namespace needs rights that the test may not have. Exit code 77 tells the
    // parent to skip the test and not to fail it.
    if (unshare(CLONE_NEWNET) != 0) {
      _exit(77);
    }
    // Stays 1 unless every condition below holds. The child reports through its exit code, because
    // a GoogleTest failure recorded here would never reach the parent.
    int code = 1;
    {
      CommandHarness harness;
      TestLibrary library;
      harness.serve(library.root());
      const CommandAnswer answer = harness.invoke("status");
      const auto parsed = json::parse(answer.text);
      if (answer.ok && parsed && (*parsed)["state"] == "running" &&
          (*parsed)["phone_url"].is_null() && (*parsed)["library_link"]["state"] == "connected") {
        code = 0;
      }
      // Locals are destroyed in reverse order, the library's folder before the harness, so the
      // server is made to let go of it first. The inner block exists because _exit runs no
      // destructors, and the child's objects must be gone before it.
      harness.set_library(host::NoLibrary{});
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child ended by a signal has no exit code to read, so this must hold before WEXITSTATUS is
  // used.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) {
    GTEST_SKIP() << "no network namespace can be made here";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace glimmerbox_desktop::commands
