#include "desktop/src/app_state.h"

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/src/base/try.h"
#include "core/src/error.h"
#include "core/src/log.h"
#include "core/src/platform/files.h"
#include "core/src/server/phone_api/pairing.h"
#include "desktop/src/settings.h"
#include "tests/support/env.h"
#include "tests/support/fake_mounts.h"
#include "tests/support/recording_program.h"
#include "tests/support/simulated_phone.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_library.h"

namespace glimmerbox_desktop::host {
namespace {

namespace core = glimmerbox_core;

// A free port in place of the phone port.
ServerHostOptions free_port() {
  ServerHostOptions options;
  options.port = 0;
  return options;
}
using core::layout::LibraryLocation;

constexpr std::string_view kTestIdentifier = "com.velmorrow.glimmerbox.desktop.test";

// The state machine with real servers on free ports, through a start that refuses the folders a
// test names and keeps every folder it was asked for.
class AppStateTest : public ::testing::Test {
 protected:
  std::shared_ptr<AppState> install(LibraryState library, bool remember = true,
                                    std::optional<LibraryLocation> last = std::nullopt) {
    auto state = std::make_shared<AppState>(settings_folder(app_), std::move(library),
                                            std::move(last), remember);
    EXPECT_TRUE(app_.state().manage(state));
    return state;
  }

  Running running(const std::filesystem::path& folder) {
    auto handle = start_(folder, false);
    EXPECT_TRUE(handle) << handle.error();
    return Running{*std::move(handle)};
  }

  static std::filesystem::path root_of(const LibraryState& library) {
    return core::server::opened_library(std::get<Running>(library).handle.info().state).root;
  }

  // The saved location, from the file on disk.
  std::optional<LibraryLocation> saved_location() {
    return settings::load_settings(settings_folder(app_)).location;
  }

  glimmerbox_test::UserDirs dirs_;
  glimmerbox_test::TestLibrary a_;
  glimmerbox_test::TestLibrary b_;
  glimmerbox_test::TempDir dir_;
  App app_{generate_context(kTestIdentifier), {}};
  std::set<std::filesystem::path> refused_;
  std::vector<std::filesystem::path> asked_;
  ServerStart start_ = [this](const std::filesystem::path& folder,
                              bool create) -> std::expected<ServerHandle, std::string> {
    asked_.push_back(folder);
    if (refused_.contains(folder)) {
      return std::unexpected(fmt::format("refused {}", core::path_text(folder)));
    }
    return start_server(folder, create, free_port());
  };
};

TEST_F(AppStateTest, StartsFromTheSavedLocationOrPathOrWaitsForTheDrive) {
  core::log::Capture capture;
  const std::filesystem::path plain = dir_ / "plain";
  std::filesystem::create_directories(plain);
  const LibraryLocation here = core::layout::library_place(a_.layout());
  LibraryLocation gone = here;
  gone.root = dir_ / "unplugged";
  gone.volume_id.reset();
  gone.folder.reset();

  EXPECT_TRUE(std::holds_alternative<NoLibrary>(start_library_from_settings({}, start_)));

  settings::Settings by_path;
  by_path.library = a_.root();
  EXPECT_EQ(root_of(start_library_from_settings(by_path, start_)), a_.root());

  settings::Settings by_location;
  by_location.library = b_.root();  // the location wins over the path
  by_location.location = here;
  EXPECT_EQ(root_of(start_library_from_settings(by_location, start_)), a_.root());

  settings::Settings not_a_library;
  not_a_library.library = plain;
  refused_.insert(plain);
  const LibraryState failed = start_library_from_settings(not_a_library, start_);
  ASSERT_TRUE(std::holds_alternative<Failed>(failed));
  EXPECT_EQ(std::get<Failed>(failed).path, plain);
  EXPECT_EQ(std::get<Failed>(failed).error, fmt::format("refused {}", core::path_text(plain)));

  settings::Settings unplugged;
  unplugged.location = gone;
  const std::size_t starts = asked_.size();
  const LibraryState waiting = start_library_from_settings(unplugged, start_);
  ASSERT_TRUE(std::holds_alternative<Waiting>(waiting));
  EXPECT_EQ(std::get<Waiting>(waiting).location, gone);
  EXPECT_EQ(std::get<Waiting>(waiting).copy_at, std::nullopt);
  EXPECT_EQ(asked_.size(), starts);
  EXPECT_TRUE(capture.contains(fmt::format(
      "INFO glimmerbox_desktop::host: the library's drive isn't plugged in; waiting for it "
      "library={}",
      core::path_text(gone.root))))
      << ::testing::PrintToString(capture.lines());

  EXPECT_EQ(status_word(NoLibrary{}), "no_library");
  EXPECT_EQ(status_word(waiting), "waiting");
  EXPECT_EQ(status_word(failed), "failed");
}

// A failed switch never leaves the program without the library it had: a running one is started
// again (or shown as failed), any other state stays as it was.
TEST_F(AppStateTest, SwitchingKeepsOrRestoresWhatWasServed) {
  const std::filesystem::path bad = dir_ / "bad";
  refused_.insert(bad);
  const std::string bad_text = fmt::format("refused {}", core::path_text(bad));
  auto state = install(Failed{dir_ / "before", "it failed"});

  // Not running: the state stays exactly as it was.
  EXPECT_EQ(switch_library(app_, bad, false, start_), std::unexpected(bad_text));
  ASSERT_TRUE(std::holds_alternative<Failed>(state->library));
  EXPECT_EQ(std::get<Failed>(state->library).error, "it failed");
  EXPECT_EQ(current_library_path(*state), dir_ / "before");
  EXPECT_EQ(served_library(*state).error(), "No library is being served.");

  // A switch that works is served and remembered, and the pairing offer shown is gone.
  state->pending_pairing = PendingPairing{"offer", std::chrono::steady_clock::now(), false};
  ASSERT_TRUE(switch_library(app_, a_.root(), false, start_));
  EXPECT_EQ(root_of(state->library), a_.root());
  EXPECT_EQ(state->pending_pairing, std::nullopt);
  EXPECT_EQ(saved_location(), core::layout::library_place(a_.layout()));
  EXPECT_EQ(served_library(*state)->library_id, a_.layout().library_id);

  // The library that ran comes back; the location saved stays the one it was.
  asked_.clear();
  EXPECT_EQ(switch_library(app_, bad, false, start_), std::unexpected(bad_text));
  EXPECT_EQ(asked_, (std::vector<std::filesystem::path>{bad, a_.root()}));
  EXPECT_EQ(root_of(state->library), a_.root());
  EXPECT_EQ(current_library_path(*state), a_.root());

  // When it can't come back, it shows as failed with its own error; the answer is the first.
  refused_.insert(a_.root());
  EXPECT_EQ(switch_library(app_, bad, false, start_), std::unexpected(bad_text));
  ASSERT_TRUE(std::holds_alternative<Failed>(state->library));
  EXPECT_EQ(std::get<Failed>(state->library).path, a_.root());
  EXPECT_EQ(std::get<Failed>(state->library).error,
            fmt::format("refused {}", core::path_text(a_.root())));
}

// From each state that isn't Running, a failed switch leaves the state exactly as it was and
// starts nothing else; a switch that works serves the new library from every state.
TEST_F(AppStateTest, ASwitchFromEachStateWorksOrLeavesItAsItWas) {
  const std::filesystem::path bad = dir_ / "bad";
  refused_.insert(bad);
  LibraryLocation away = core::layout::library_place(b_.layout());
  away.root = dir_ / "unplugged";
  const std::vector<std::pair<std::string_view, std::function<LibraryState()>>> from = {
      {"no_library", [] { return NoLibrary{}; }},
      {"waiting",
       [&] {
         return Waiting{away, dir_ / "elsewhere"};
       }},
      {"failed",
       [&] {
         return Failed{dir_ / "before", "it failed"};
       }},
  };
  auto state = install(NoLibrary{});
  for (const auto& [word, make] : from) {
    SCOPED_TRACE(word);
    state->library = make();
    asked_.clear();
    EXPECT_EQ(switch_library(app_, bad, false, start_),
              std::unexpected(fmt::format("refused {}", core::path_text(bad))));
    EXPECT_EQ(asked_, std::vector<std::filesystem::path>{bad});
    EXPECT_EQ(status_word(state->library), word);
    if (const auto* w = std::get_if<Waiting>(&state->library)) {
      EXPECT_EQ(w->location, away);
      EXPECT_EQ(w->copy_at, dir_ / "elsewhere");
    }
    if (const auto* f = std::get_if<Failed>(&state->library)) {
      EXPECT_EQ(f->path, dir_ / "before");
      EXPECT_EQ(f->error, "it failed");
    }

    state->library = make();
    ASSERT_TRUE(switch_library(app_, a_.root(), false, start_));
    EXPECT_EQ(root_of(state->library), a_.root());
  }
  // Running to Running.
  ASSERT_TRUE(switch_library(app_, b_.root(), false, start_));
  EXPECT_EQ(root_of(state->library), b_.root());
}

TEST_F(AppStateTest, ALibraryChosenForTheRunIsNeverSaved) {
  auto state = install(NoLibrary{}, false);
  ASSERT_TRUE(switch_library(app_, a_.root(), false, start_));
  drive_watch_step(app_, start_);
  EXPECT_FALSE(std::filesystem::exists(settings_folder(app_) / settings::kSettingsFileName));
}

// The drive watch serves a waited-for library once its folder is back (here at the saved root),
// keeps the saved place current, and writes it only when it changed.
TEST_F(AppStateTest, TheDriveWatchServesTheLibraryWhenItComesBack) {
  core::log::Capture capture;
  LibraryLocation saved = core::layout::library_place(a_.layout());
  saved.root = dir_ / "unplugged";
  saved.volume_id.reset();
  saved.folder.reset();
  auto state = install(Waiting{saved, std::nullopt}, true, saved);

  drive_watch_step(app_, start_);
  EXPECT_TRUE(std::holds_alternative<Waiting>(state->library));
  EXPECT_TRUE(asked_.empty());

  std::filesystem::rename(a_.root(), saved.root);
  drive_watch_step(app_, start_);
  EXPECT_EQ(root_of(state->library), saved.root);
  EXPECT_TRUE(capture.contains(
      fmt::format("the library's drive is plugged in library={}", core::path_text(saved.root))));
  ASSERT_TRUE(saved_location());
  EXPECT_EQ(saved_location()->root, saved.root);

  // Nothing changed: the file isn't written again.
  std::filesystem::remove(settings_folder(app_) / settings::kSettingsFileName);
  drive_watch_step(app_, start_);
  EXPECT_EQ(saved_location(), std::nullopt);
  std::filesystem::rename(saved.root, a_.root());
}

// A library on a removable drive: the same volume at another mount point is served from there
// and the saved place follows it; another volume at the saved root holding the same library is a
// copy, and the state keeps waiting for the saved volume.
TEST_F(AppStateTest, TheDriveWatchFollowsTheVolumeAndTellsACopyFromTheLibrary) {
  constexpr const char* kVolume = "0123456789ABCDEF";
  glimmerbox_test::FakeMounts mounts;
  const std::filesystem::path usb1 = dir_ / "usb1";
  const std::filesystem::path usb2 = dir_ / "usb2";
  std::filesystem::create_directories(usb1);
  std::filesystem::create_directories(usb2);
  mounts.mount(usb1, "ntfs3", kVolume);
  auto made = core::layout::create_library(usb1 / "photos");
  ASSERT_TRUE(made) << made.error().display();
  const LibraryLocation saved = core::layout::library_place(*made);
  ASSERT_TRUE(settings::save_library_location(settings_folder(app_), saved));

  // Unplugged, then plugged in again at usb2.
  mounts.unmount(usb1);
  std::filesystem::remove(usb2);
  std::filesystem::rename(usb1, usb2);
  auto state = install(Waiting{saved, std::nullopt}, true, saved);
  drive_watch_step(app_, start_);
  EXPECT_TRUE(std::holds_alternative<Waiting>(state->library));
  mounts.mount(usb2, "ntfs3", kVolume);
  drive_watch_step(app_, start_);
  const std::filesystem::path moved = std::filesystem::canonical(usb2) / "photos";
  ASSERT_EQ(status_word(state->library), "running");
  EXPECT_EQ(root_of(state->library), moved);
  const settings::Settings after = settings::load_settings(settings_folder(app_));
  ASSERT_TRUE(after.location);
  EXPECT_EQ(after.location->root, moved);
  EXPECT_EQ(after.location->volume_id, saved.volume_id);
  EXPECT_EQ(after.library, moved);

  // The saved volume gone, and another volume at the saved root with the same library on it.
  state->library = NoLibrary{};
  mounts.unmount(usb2);
  std::filesystem::create_directories(usb1);
  std::filesystem::copy(usb2, usb1, std::filesystem::copy_options::recursive);
  mounts.mount(usb1, "ntfs3", "FEDCBA9876543210");
  state->library = Waiting{saved, std::nullopt};
  asked_.clear();
  drive_watch_step(app_, start_);
  ASSERT_TRUE(std::holds_alternative<Waiting>(state->library));
  EXPECT_EQ(std::get<Waiting>(state->library).copy_at, saved.root);
  EXPECT_TRUE(asked_.empty());
}

// A place that can't be saved is logged and tried again at the next tick.
TEST_F(AppStateTest, TheDriveWatchTriesAFailedSaveAgain) {
  core::log::Capture capture;
  auto state = install(running(a_.root()));
  const std::filesystem::path file = settings_folder(app_) / settings::kSettingsFileName;
  std::filesystem::create_directories(file);
  drive_watch_step(app_, start_);
  EXPECT_TRUE(capture.contains("WARN glimmerbox_desktop::host: couldn't save settings: "))
      << ::testing::PrintToString(capture.lines());
  EXPECT_TRUE(std::filesystem::is_directory(file));

  std::filesystem::remove(file);
  drive_watch_step(app_, start_);
  EXPECT_EQ(saved_location(), core::layout::library_place(a_.layout()));
}

TEST_F(AppStateTest, RestoresTheIndexAndServesTheLibraryAgain) {
  auto state = install(NoLibrary{});
  using core::index_backup::Location;
  EXPECT_EQ(restore_index_and_restart(app_, "x", Location::library, start_).error(),
            "No library is open.");
  state->library = Waiting{core::layout::library_place(a_.layout()), std::nullopt};
  EXPECT_EQ(restore_index_and_restart(app_, "x", Location::library, start_).error(),
            "The library's drive isn't plugged in.");

  state->library = running(a_.root());
  auto made = std::get<Running>(state->library).handle.info().state.back_up_index_now();
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(restore_index_and_restart(app_, "nope", Location::library, start_).error(),
            "There's no index backup called nope any more.");
  EXPECT_EQ(root_of(state->library), a_.root());

  // The same backup as the window lists it for a library that isn't served.
  auto places = open_library_backups(a_.root());
  ASSERT_TRUE(places) << places.error();
  auto listed = core::index_backup::list_index_backups(*places);
  ASSERT_TRUE(listed) << listed.error().display();
  const std::vector<core::index_backup::BackupView> views = backup_summary(*listed);
  ASSERT_EQ(views.size(), listed->size());
  ASSERT_FALSE(views.empty());
  EXPECT_TRUE(views.front().summary) << views.front().problem.value_or("");
  EXPECT_EQ(open_library_backups(dir_.path()).error().substr(0, 27), "Couldn't open the library i");

  state->pending_pairing = PendingPairing{"offer", std::chrono::steady_clock::now(), true};
  auto restored = restore_index_and_restart(app_, made->name, Location::library, start_);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->error, std::nullopt);
  EXPECT_EQ(root_of(state->library), a_.root());
  EXPECT_EQ(state->pending_pairing, std::nullopt);

  // A library that failed to start is restored and started too; when the start fails again the
  // view says why.
  state->library = Failed{a_.root(), "it failed"};
  refused_.insert(a_.root());
  restored = restore_index_and_restart(app_, made->name, Location::library, start_);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->error, fmt::format("refused {}", core::path_text(a_.root())));
  EXPECT_TRUE(std::holds_alternative<Failed>(state->library));
}

// A library whose index is damaged (so it failed to start) is restored from its backup and then
// served; a backup that can't be restored says so, and the library is started again either way.
TEST_F(AppStateTest, ADamagedIndexIsRestoredAndAFailedRestoreStillRestarts) {
  using core::index_backup::Location;
  auto state = install(running(a_.root()));
  auto made = std::get<Running>(state->library).handle.info().state.back_up_index_now();
  ASSERT_TRUE(made) << made.error().message();
  state->library = NoLibrary{};

  const std::filesystem::path index = core::layout::index_path(a_.layout());
  std::filesystem::resize_file(index, 50);
  state->library = serve_folder(a_.root(), start_);
  ASSERT_TRUE(std::holds_alternative<Failed>(state->library));
  auto restored = restore_index_and_restart(app_, made->name, Location::library, start_);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->error, std::nullopt);
  EXPECT_EQ(root_of(state->library), a_.root());
  auto answer = served_library(*state);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->library_id, a_.layout().library_id);

  // A backup whose file was damaged since it was listed: the restore fails and says why, and the
  // library runs again on the index it had.
  glimmerbox_test::write_file(made->path, "not a backup");
  restored = restore_index_and_restart(app_, made->name, Location::library, start_);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().substr(0, 27), "The index wasn't restored: ") << restored.error();
  EXPECT_EQ(root_of(state->library), a_.root());
}

// A replaced phone goes by the name it gave itself, even when it was renamed on this PC, else by
// the start of its id.
TEST_F(AppStateTest, AReplacedPhoneGoesByItsOwnName) {
  Running served = running(a_.root());
  const core::server::ServerState& state = served.handle.info().state;
  auto token = state.create_pairing_token(std::nullopt, std::nullopt);
  ASSERT_TRUE(token) << token.error().message();
  glimmerbox_test::SimulatedPhone phone;
  auto paired = phone.pair(core::server::pairing_qr_text(
      state.library_id, state.public_key_hex(), *token,
      {fmt::format("127.0.0.1:{}", served.handle.info().port)}, std::nullopt));
  ASSERT_TRUE(paired) << paired.error();
  const core::Uuid id = *core::parse_uuid_strict(phone.device_id());
  ASSERT_TRUE(state.rename_device(id, "Kitchen tablet"));

  using Name = std::optional<std::string>;
  EXPECT_EQ(replaced_phone_name(state, std::nullopt).value(), Name());
  EXPECT_EQ(replaced_phone_name(state, id).value(), Name("Test phone"));
  const std::optional<core::Uuid> unknown =
      core::parse_uuid_strict("00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(replaced_phone_name(state, unknown).value(), Name());
  auto cleared = core::server::with_store(
      state, [&](core::server::store::Store& store) -> std::expected<void, core::server::ApiError> {
        GX_TRY(store.conn().execute(fmt::format(
            "UPDATE devices SET name = NULL WHERE device_id = '{}'", phone.device_id())));
        return {};
      });
  ASSERT_TRUE(cleared);
  EXPECT_EQ(replaced_phone_name(state, id).value(), phone.device_id().substr(0, 8));
}

// The library's folders open in the file manager (xdg-open, one argument, not waited for); what
// isn't there gives its text and starts nothing.
TEST_F(AppStateTest, OpensTheServedLibrarysFoldersInTheFileManager) {
  glimmerbox_test::RecordingProgram opener("xdg-open");
  auto state = install(NoLibrary{});
  EXPECT_EQ(open_folder(*state, "library", std::nullopt).error(), "nothing to open for library");
  state->library = running(a_.root());
  struct Case {
    std::string_view which;
    std::optional<std::string_view> device_id;
    std::string error;
  };
  const std::vector<Case> refused = {
      {"photos", std::nullopt, "nothing to open for photos"},
      {"phone", "00000000-0000-4000-8000-000000000000",
       "Nothing from this phone is in the library yet."},
      {"phone", std::nullopt, "Nothing from this phone is in the library yet."},
      {"extra_copy", std::nullopt, "The extra copy's drive isn't connected."},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(open_folder(*state, c.which, c.device_id).error(), c.error) << c.which;
  }
  // One after the other: two programs started at once record their starts in either order.
  ASSERT_TRUE(open_folder(*state, "library", std::nullopt));
  ASSERT_EQ(opener.wait_for_launches(1).size(), 1u);
  ASSERT_TRUE(open_folder(*state, "logs", std::nullopt));
  EXPECT_EQ(opener.wait_for_launches(2), (std::vector<glimmerbox_test::RecordingProgram::Launch>{
                                             {core::path_text(a_.root())},
                                             {core::path_text(core::platform::phone_logs_dir())}}));
}

// A phone's folder name comes from the index; one that isn't a single plain name inside the
// library is refused rather than opened, and an opener that can't be started says so.
TEST_F(AppStateTest, OpensOnlyAPhonesOwnFolderAndSaysWhenTheOpenerIsMissing) {
  auto state = install(running(a_.root()));
  const core::server::ServerState& served = std::get<Running>(state->library).handle.info().state;
  auto token = served.create_pairing_token(std::nullopt, std::nullopt);
  ASSERT_TRUE(token) << token.error().message();
  glimmerbox_test::SimulatedPhone phone;
  auto paired = phone.pair(core::server::pairing_qr_text(
      served.library_id, served.public_key_hex(), *token,
      {fmt::format("127.0.0.1:{}", std::get<Running>(state->library).handle.info().port)},
      std::nullopt));
  ASSERT_TRUE(paired) << paired.error();
  const auto set_folder = [&](std::string_view folder) {
    auto written = core::server::with_store(
        served,
        [&](core::server::store::Store& store) -> std::expected<void, core::server::ApiError> {
          GX_TRY(
              store.conn().execute(fmt::format("UPDATE devices SET folder = '{}' WHERE "
                                               "device_id = '{}'",
                                               folder, phone.device_id())));
          return {};
        });
    ASSERT_TRUE(written) << written.error().message();
  };

  {
    glimmerbox_test::RecordingProgram opener("xdg-open");
    for (const std::string_view bad : {"..", "a/b", "/etc", "."}) {
      set_folder(bad);
      auto refused = open_folder(*state, "phone", phone.device_id());
      ASSERT_FALSE(refused) << bad;
      EXPECT_EQ(refused.error(), fmt::format("not a phone's folder: {}", bad));
    }
    set_folder("Anna phone");
    ASSERT_TRUE(open_folder(*state, "phone", phone.device_id()));
    EXPECT_EQ(opener.wait_for_launches(1), (std::vector<glimmerbox_test::RecordingProgram::Launch>{
                                               {core::path_text(a_.root() / "Anna phone")}}));
  }

  glimmerbox_test::TempDir empty;
  glimmerbox_test::ScopedEnv env;
  env.set("PATH", empty.path().c_str());
  auto missing = open_folder(*state, "library", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().substr(0, missing.error().rfind(": ")),
            fmt::format("couldn't open {}", core::path_text(a_.root())));
  EXPECT_GT(missing.error().size(), missing.error().rfind(": ") + 2) << missing.error();
}

TEST_F(AppStateTest, ClearingThePendingPairingWithoutAppStateDoesNothing) {
  clear_pending_pairing(app_);
  auto state = install(NoLibrary{});
  state->pending_pairing = PendingPairing{"offer", std::chrono::steady_clock::now(), false};
  clear_pending_pairing(app_);
  EXPECT_EQ(state->pending_pairing, std::nullopt);
  // A second registration of the same type is dropped.
  EXPECT_FALSE(app_.state().manage(
      std::make_shared<AppState>(dir_.path(), NoLibrary{}, std::nullopt, true)));
  EXPECT_EQ(app_state(app_), state);
}

}  // namespace
}  // namespace glimmerbox_desktop::host
