// The extra copy's and the health report's commands through the dispatcher, on a served test
// library and a second folder shown as a drive of its own, with the extra-copy worker running.

#include "desktop/src/commands/care_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "core/src/hash.h"
#include "core/src/json.h"
#include "core/src/server/phone_api/pairing.h"
#include "core/src/server/safekeeping/extra_copy.h"
#include "core/src/server/safekeeping/recheck.h"
#include "core/src/server/state.h"
#include "core/src/uuid.h"
#include "desktop/src/app_state.h"
#include "desktop/src/autostart.h"
#include "desktop/src/commands/bodies.h"
#include "desktop/src/commands/folder_dialog.h"
#include "desktop/src/server_host.h"
#include "desktop/src/shell.h"
#include "tests/support/desktop/command_harness.h"
#include "tests/support/env.h"
#include "tests/support/fake_mounts.h"
#include "tests/support/server/items_fixture.h"
#include "tests/support/simulated_phone.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_library.h"

namespace glimmerbox_desktop::commands {
namespace {

namespace fs = std::filesystem;
namespace core = glimmerbox_core;
namespace server = glimmerbox_core::server;
namespace json = glimmerbox_core::json;
using namespace std::chrono_literals;
using glimmerbox_test::CommandAnswer;
using glimmerbox_test::CommandHarness;
using glimmerbox_test::TestLibrary;
using Dialog = ScriptedFolderDialog;

constexpr auto kBound = 30s;

CommandAnswer ok(std::string text) {
  return {true, std::move(text)};
}
CommandAnswer failure(std::string text) {
  return {false, std::move(text)};
}

// Waits (bounded) until `done` holds; false when it didn't in time.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class ExtraCopyCommands : public ::testing::Test {
 protected:
  ExtraCopyCommands() {
    // One set of fake mounts at a time: each library and the copy's drive a volume of its own.
    mounts_.mount(library_.dir().path(), "ext4", "11111111-1111-4111-8111-111111111111");
    mounts_.mount(other_.dir().path(), "ext4", "33333333-3333-4333-8333-333333333333");
    fs::create_directories(usb_);
    mounts_.mount(usb_, "ext4", "22222222-2222-4222-8222-222222222222");
  }

  void serve() { harness_.serve(library_.root()); }
  server::ServerState state() { return harness_.served_info().state; }
  std::uint16_t port() { return harness_.served_info().port; }
  // The extra copy as `status` shows it.
  json::Json status_copy() {
    const CommandAnswer status = harness_.invoke("status");
    EXPECT_TRUE(status.ok) << status.text;
    return json::parse(status.text).value_or(json::Json::object())["extra_copy"];
  }
  CommandAnswer choose(Dialog::Entry entry) {
    harness_.dialog().push(std::move(entry));
    return harness_.invoke("choose_extra_copy");
  }
  // A stored item of a phone paired for it, holding `content`; gives its file's library-relative
  // path.
  std::string store_item(std::string_view local_id, std::string_view content) {
    const server::ServerState served = state();
    if (!phone_.paired()) {
      auto paired = phone_.pair(
          server::pairing_qr_text(served.library_id, served.public_key_hex(),
                                  served.create_pairing_token({}, {}).value(), {}, std::nullopt),
          glimmerbox_test::with<glimmerbox_test::PairOptions>([&](auto& o) { o.port = port(); }));
      EXPECT_TRUE(paired && paired->reply);
    }
    server::stored_item(served, *core::parse_uuid_strict(phone_.device_id()), local_id, content,
                        std::nullopt);
    auto path = server::with_store(
        served, [&](server::store::Store& store) -> std::expected<std::string, server::ApiError> {
          return GX_TRY(store.conn().query_text(fmt::format(
              "SELECT path FROM blobs WHERE sha256 = '{}'", core::hash::sha256_hex(content))));
        });
    return path.value_or("");
  }
  // Waits until the worker has finished a copy of the library.
  void wait_for_complete_copy() {
    ASSERT_TRUE(eventually([&] {
      const auto view = state().extra_copy_status();
      return view && *view && (*view)->last_complete_at;
    })) << "the worker never finished a round";
  }

  CommandHarness harness_;
  TestLibrary library_;
  TestLibrary other_;
  // After the libraries, whose own fake mounts it replaces.
  glimmerbox_test::FakeMounts mounts_;
  glimmerbox_test::TempDir folder_;
  fs::path usb_ = folder_ / "usb";
  fs::path copy_ = usb_ / "Glimmerbox extra copy";
  glimmerbox_test::SimulatedPhone phone_;
};

TEST_F(ExtraCopyCommands, ChoosingTheCopysDrive) {
  harness_.dialog().push(usb_);
  EXPECT_EQ(harness_.invoke("choose_extra_copy"), failure("No library is being served."));
  EXPECT_TRUE(harness_.dialog().titles().empty()) << "no dialog opens without a library";

  serve();
  // The folder queued above is still the dialog's first answer.
  EXPECT_EQ(harness_.invoke("choose_extra_copy"), ok("true"));
  EXPECT_TRUE(status_copy().is_object());
  ASSERT_EQ(harness_.invoke("stop_extra_copy"), ok("null"));
  EXPECT_EQ(choose(Dialog::Cancel{}), ok("false"));
  EXPECT_TRUE(status_copy().is_null()) << "a cancel records nothing";
  EXPECT_EQ(harness_.dialog().titles(), std::vector<std::string>(2, std::string(kExtraCopyTitle)));

  fs::create_directories(library_.dir() / "beside");
  EXPECT_EQ(choose(library_.dir() / "beside"),
            failure("That's the library's own drive, so the copy wouldn't survive that drive "
                    "failing. Choose another drive, such as a USB drive."));
  // A folder whose copy would land on a library (the copy goes into a subfolder of its own).
  const fs::path holding = other_.dir() / "drive";
  fs::create_directories(holding / "Glimmerbox extra copy" / ".glimmerbox");
  glimmerbox_test::write_file(holding / "Glimmerbox extra copy" / ".glimmerbox" / "library.json",
                              "{}");
  EXPECT_EQ(choose(holding),
            failure("That folder is a library. Choose another drive or folder for the extra "
                    "copy."));
  EXPECT_TRUE(status_copy().is_null());

  EXPECT_EQ(choose(usb_), ok("true"));
  const json::Json shown = status_copy();
  ASSERT_TRUE(shown.is_object()) << shown.dump();
  EXPECT_EQ(shown["root"], core::path_text(copy_));
  EXPECT_EQ(choose(usb_), failure("There's already an extra copy. Stop keeping it first to "
                                  "choose another drive."));
}

TEST_F(ExtraCopyCommands, PausingWakingAndStopping) {
  serve();
  EXPECT_EQ(harness_.invoke("eject_extra_copy"), ok("null")) << "no copy is kept";
  EXPECT_EQ(harness_.invoke("extra_copy_now"), ok("null"));

  ASSERT_EQ(choose(usb_), ok("true"));
  wait_for_complete_copy();
  EXPECT_EQ(harness_.invoke("eject_extra_copy"), ok("null"));
  EXPECT_EQ(status_copy()["state"], "ejected");
  // A file that arrives while the copy is ejected waits for the wake.
  const std::string path = store_item("IMG-1", "a photo taken while ejected");
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(harness_.invoke("extra_copy_now"), ok("null"));
  EXPECT_FALSE(state().extra_copy->ejected);
  // The worker takes the wake up at once, and its round copies the file.
  EXPECT_TRUE(eventually([&] { return fs::exists(copy_ / path); })) << path;
  EXPECT_NE(status_copy()["state"], "ejected");

  EXPECT_EQ(harness_.invoke("stop_extra_copy"), ok("null"));
  EXPECT_TRUE(status_copy().is_null());
  EXPECT_TRUE(fs::exists(copy_ / ".glimmerbox" / std::string(server::safekeeping::kCopyMarkerFile)))
      << "the copy's files stay on its drive";
}

TEST_F(ExtraCopyCommands, PuttingDamagedFilesBack) {
  EXPECT_EQ(harness_.invoke("put_back_from_extra_copy"), failure("No library is being served."));
  serve();
  EXPECT_EQ(harness_.invoke("put_back_from_extra_copy"), failure("there's no extra copy"));

  const server::ServerState served = state();
  const std::string path = store_item("IMG-1", "the photo as it came");
  ASSERT_FALSE(path.empty());

  ASSERT_EQ(choose(usb_), ok("true"));
  wait_for_complete_copy();
  EXPECT_EQ(harness_.invoke("put_back_from_extra_copy"), ok(R"({"put_back":0,"not_possible":0})"));

  glimmerbox_test::write_file(library_.root() / path, "changed on disk");
  const std::atomic<bool> stop{false};
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  ASSERT_EQ(server::recheck::recheck_pass(served, core::UtcTime(now + 31 * 24h), stop).changed, 1u);
  EXPECT_EQ(harness_.invoke("put_back_from_extra_copy"), ok(R"({"put_back":1,"not_possible":0})"));
  EXPECT_EQ(core::hash::sha256_hex(glimmerbox_test::read_file(library_.root() / path)),
            core::hash::sha256_hex("the photo as it came"));

  mounts_.unmount(usb_);
  EXPECT_EQ(harness_.invoke("put_back_from_extra_copy"),
            failure("The extra copy's drive isn't connected. Plug it in, then try again."));
}

// ---- Health ----

// The rows as the command wrote them, in its order (the text itself, key order included).
std::vector<json::OrderedJson> rows_of(const CommandAnswer& answer) {
  EXPECT_TRUE(answer.ok) << answer.text;
  std::vector<json::OrderedJson> rows;
  for (const auto& row : json::OrderedJson::parse(answer.text)) {
    rows.push_back(row);
  }
  return rows;
}

std::vector<std::string> ordered_keys(const json::OrderedJson& row) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : row.items()) {
    keys.push_back(key);
  }
  return keys;
}

TEST_F(ExtraCopyCommands, TheHealthReportInADevBuild) {
  EXPECT_EQ(harness_.invoke("health"), failure("No library is being served."));
  serve();
  const auto rows = rows_of(harness_.invoke("health"));
  ASSERT_FALSE(rows.empty());
  const std::vector<std::string> keys = {"check", "level", "since", "device_id",
                                         "value", "limit", "detail"};
  bool changed_files = false;
  for (const auto& row : rows) {
    EXPECT_EQ(ordered_keys(row), keys) << row.dump();
    EXPECT_NE(row["check"], "autostart") << "a dev build has no start-at-login row";
    if (row["check"] == "changed_files") {
      changed_files = true;
      EXPECT_EQ(row.dump(),
                R"({"check":"changed_files","level":"good","since":null,"device_id":null,)"
                R"("value":0,"limit":null,"detail":null})");
    }
  }
  EXPECT_TRUE(changed_files);
  // The report's own rows, in their order, as the command gives them.
  const auto own = state().health().value();
  ASSERT_EQ(rows.size(), own.size());
  for (std::size_t i = 0; i < own.size(); ++i) {
    EXPECT_EQ(rows[i]["check"], own[i].check);
  }
}

// A release build adds its start-at-login row last: an App of the release identifier, with a
// per-user configuration folder of the test's own holding the autostart entry.
TEST(HealthCommand, AReleaseBuildEndsWithItsStartAtLoginRow) {
  glimmerbox_test::TempDir config;
  glimmerbox_test::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", config.path().c_str());
  env.set("GLIMMERBOX_RELAY", "off");
  TestLibrary library;
  host::App app(host::generate_context(host::kReleaseIdentifier), {},
                fs::path("/opt/glimmerbox/bin/glimmerbox"));
  ASSERT_TRUE(host::is_release_build(app));
  ASSERT_TRUE(autostart::set_start_with_windows(host::build_facts(app), true));
  host::ServerHostOptions options;
  options.port = 0;
  auto handle = host::start_server(library.root(), false, options);
  ASSERT_TRUE(handle) << handle.error();
  const std::vector<server::HealthCheck> own = handle->info().state.health().value();
  auto state = std::make_shared<host::AppState>(
      host::settings_folder(app), host::Running{*std::move(handle)}, std::nullopt, false);
  ASSERT_TRUE(app.state().manage(state));

  auto slot = std::make_shared<glimmerbox_test::CallSlot>();
  invoke_command(app, "health", nullptr,
                 Responder([slot](bool ok, std::string text) { slot->add(ok, std::move(text)); }));
  const auto rows = rows_of(slot->wait());
  ASSERT_EQ(rows.size(), own.size() + 1);
  for (std::size_t i = 0; i < own.size(); ++i) {
    EXPECT_EQ(rows[i]["check"], own[i].check);
  }
  EXPECT_EQ(rows.back().dump(),
            R"({"check":"autostart","level":"good","since":null,"device_id":null,)"
            R"("value":null,"limit":null,"detail":"on"})");
  // The server stops before the handle's runtime does.
  std::lock_guard lock(state->library_mutex);
  state->library = host::NoLibrary{};
}

}  // namespace
}  // namespace glimmerbox_desktop::commands
