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

#include "core/src/json.h"
#include "core/src/layout.h"
#include "core/src/rfc3339.h"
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
std::string expected_status(const json::Json& fill) {
  json::OrderedJson out = json::OrderedJson::parse(
      R"({"state":null,"error":null,"library_path":null,"library_id":null,)"
      R"("library_available":null,"library_link":null,"drive":null,"copy_at":null,)"
      R"("free_bytes":null,"phone_url":null,"mdns_name":null,"mdns_error":null,)"
      R"("phone_logs_dir":null,"relay":null,"devices":[],"index_backups":null,)"
      R"("library_seq":null,"total_bytes":null,"active_uploads":[],"freed_items":null,)"
      R"("pc_previews":null,"free_up_problems":[],"extra_copy":null,"account_email":null,)"
      R"("other_pc":false})");
  for (const auto& [key, value] : fill.items()) {
    EXPECT_TRUE(out.contains(key)) << key;
    out[key] = value;
  }
  return json::dump_compact(out);
}

class StatusTest : public ::testing::Test {
 protected:
  std::string status_text() {
    const CommandAnswer answer = harness_.invoke("status");
    EXPECT_TRUE(answer.ok) << answer.text;
    return answer.text;
  }
  json::Json status() { return *json::parse(status_text()); }

  // Serves the folder as the program's first start would: Running, or Failed with its text.
  void start_in(const std::filesystem::path& folder) {
    harness_.set_library(host::serve_folder(folder, command_server_start(harness_.app())));
  }

  CommandHarness harness_;
  TestLibrary library_;
};

TEST_F(StatusTest, NoLibrary) {
  EXPECT_EQ(status_text(), expected_status({{"state", "no_library"}}));
}

TEST_F(StatusTest, WaitingGivesTheSavedPlaceAndTheCopyWhenOneWasFound) {
  core::layout::LibraryLocation location{library_.root(), library_.layout().library_id,
                                         std::nullopt, std::nullopt};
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
  std::filesystem::rename(library_.root(), moved);
  settings::Settings renamed;
  renamed.location = core::layout::LibraryLocation{library_.root(), library_.layout().library_id,
                                                   std::nullopt, std::nullopt};
  harness_.set_library(
      host::start_library_from_settings(renamed, command_server_start(harness_.app())));
  EXPECT_EQ(status_text(), expected_status({{"state", "waiting"},
                                            {"library_path", core::path_text(library_.root())},
                                            {"library_id", id}}));
  std::filesystem::rename(moved, library_.root());

  glimmerbox_test::FakeMounts mounts;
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
  ASSERT_TRUE(std::holds_alternative<host::Running>(harness_.state().library));
  harness_.set_library(host::NoLibrary{});
  glimmerbox_test::write_file(library_.root() / ".glimmerbox" / "library.db", "not an index");
  start_in(library_.root());
  const auto* failed = std::get_if<host::Failed>(&harness_.state().library);
  ASSERT_NE(failed, nullptr);
  const std::string error = failed->error;
  EXPECT_THAT(error, ::testing::StartsWith("Couldn't start the server: "));
  EXPECT_EQ(status_text(), expected_status({{"state", "failed"},
                                            {"error", error},
                                            {"library_path", core::path_text(library_.root())}}));

  // A library whose keys were made by another user.
  TestLibrary other;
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
  EXPECT_EQ(status()["other_pc"], false);
  EXPECT_EQ(status()["state"], "failed");
}

TEST_F(StatusTest, AFolderNameThatIsNotUtf8IsWrittenWithReplacementCharacters) {
  const std::filesystem::path odd = library_.dir() / "lib\xff";
  harness_.set_library(host::Failed{odd, "gone"});
  EXPECT_EQ(status()["library_path"], core::path_text(library_.dir().path()) + "/lib\xEF\xBF\xBD");
}

TEST_F(StatusTest, RunningConnectedAndThenDisconnected) {
  harness_.serve(library_.root());
  const json::Json running = status();
  const auto& info = std::get<host::Running>(harness_.state().library).handle.info();
  EXPECT_EQ(running["state"], "running");
  EXPECT_EQ(running["library_path"], core::path_text(library_.root()));
  EXPECT_EQ(running["library_id"], core::uuid_text(library_.layout().library_id));
  EXPECT_EQ(running["library_available"], true);
  EXPECT_EQ(running["library_link"], json::Json::parse(R"({"state":"connected"})"));
  EXPECT_TRUE(running["drive"].is_object());
  EXPECT_TRUE(running["free_bytes"].is_number_unsigned());
  EXPECT_TRUE(running["total_bytes"].is_number_unsigned());
  if (!running["phone_url"].is_null()) {
    EXPECT_THAT(running["phone_url"].get<std::string>(),
                ::testing::MatchesRegex(fmt::format(R"(http://[0-9.]+:{})", info.port)));
  }
  // No Avahi daemon answers here.
  EXPECT_TRUE(running["mdns_name"].is_null());
  EXPECT_TRUE(running["mdns_error"].is_string());
  EXPECT_TRUE(running["relay"].is_null());
  EXPECT_EQ(running["devices"], json::Json::array());
  EXPECT_TRUE(running["index_backups"].is_object());
  EXPECT_TRUE(running["library_seq"].is_number_integer());
  EXPECT_EQ(running["freed_items"], 0);
  // The preview counts come with the previews made on this PC: until then, null.
  EXPECT_TRUE(running["pc_previews"].is_object() || running["pc_previews"].is_null());
  EXPECT_TRUE(running["extra_copy"].is_null());
  EXPECT_TRUE(running["account_email"].is_null());
  EXPECT_EQ(running["other_pc"], false);

  ASSERT_EQ(harness_.invoke("disconnect_library"), (CommandAnswer{true, "null"}));
  const json::Json away = status();
  EXPECT_EQ(away["library_link"]["state"], "disconnected");
  EXPECT_EQ(away["library_link"]["unplugged"], false);
  EXPECT_EQ(away["library_available"], false);
  for (const char* key : {"library_seq", "free_bytes", "total_bytes", "freed_items", "pc_previews",
                          "extra_copy", "account_email", "index_backups"}) {
    EXPECT_TRUE(away[key].is_null()) << key;
  }
  EXPECT_EQ(away["devices"], json::Json::array());
  for (const char* key : {"library_path", "library_id", "drive", "phone_logs_dir"}) {
    EXPECT_EQ(away[key], running[key]) << key;
  }
  EXPECT_EQ(away["phone_url"], running["phone_url"]);
  EXPECT_EQ(away["mdns_error"], running["mdns_error"]);
}

TEST_F(StatusTest, RunningWithTwoPhonesOnePendingCountsOnlyRecentUploads) {
  harness_.serve(library_.root());
  auto conn = core::sqlite::Connection::open(core::layout::index_path(library_.layout()),
                                             SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(conn);
  const auto ago = [](int seconds) {
    return *core::format_rfc3339(std::chrono::time_point_cast<std::chrono::seconds>(
        std::chrono::system_clock::now() - std::chrono::seconds(seconds)));
  };
  const std::string a = "0f6d1a54-9f4e-4d36-8c5e-2f1b8c2a7d10";
  const std::string b = "1a2b3c4d-9f4e-4d36-8c5e-2f1b8c2a7d11";
  const std::string sql = fmt::format(
      "INSERT INTO devices (device_id, name, created_at, public_key, paired_at) VALUES "
      "('{0}', 'Phone A', '{2}', 'k', '{2}');"
      "INSERT INTO devices (device_id, name, created_at, public_key, paired_at, paired_by_code,"
      " pending) VALUES ('{1}', 'Phone B', '{2}', 'k', '{2}', 1, 1);"
      "INSERT INTO uploads (upload_id, device_id, chunk_size, state, created_at, updated_at)"
      " VALUES ('u1', '{0}', 1, 'receiving', '{3}', '{3}'),"
      " ('u2', '{0}', 1, 'receiving', '{4}', '{4}');",
      a, b, ago(1000), ago(119), ago(121));
  ASSERT_TRUE(conn->execute(sql));
  const json::Json running = status();
  EXPECT_EQ(running["devices"].size(), 2u);
  EXPECT_EQ(running["active_uploads"],
            json::Json::parse(fmt::format(R"([{{"device_id":"{}","uploads":1}}])", a)));
  bool pending = false;
  for (const auto& device : running["devices"]) {
    pending |= device["pending"] == true && device["device_id"] == b;
  }
  EXPECT_TRUE(pending) << running["devices"].dump();
}

TEST_F(StatusTest, RunningAndAwayOnceTheLibraryCheckSawTheFolderGo) {
  harness_.serve(library_.root());
  const auto moved = library_.dir() / "moved-away";
  std::filesystem::rename(library_.root(), moved);
  json::Json link;
  // The server's library check looks every few seconds; a generous bound for it to have looked.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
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
  std::filesystem::rename(moved, library_.root());
}

TEST_F(StatusTest, WaitsForTheStoreLockOffTheCallingThread) {
  harness_.serve(library_.root());
  const core::server::ServerState state =
      std::get<host::Running>(harness_.state().library).handle.info().state;
  std::optional<core::server::StoreGuard> held;
  {
    auto guard = core::server::lock_store(state);
    ASSERT_TRUE(guard);
    held.emplace(*std::move(guard));
  }
  const auto started = harness_.dispatch("status");
  EXPECT_TRUE(started.handled);
  EXPECT_EQ(started.slot->count(), 0u);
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
    if (unshare(CLONE_NEWNET) != 0) {
      _exit(77);
    }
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
      harness.set_library(host::NoLibrary{});
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) {
    GTEST_SKIP() << "no network namespace can be made here";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace glimmerbox_desktop::commands
