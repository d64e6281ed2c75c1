/*
 * Runs the updater against a local HTTPS server, a signing key of its own and a recording program
 * in the place of pkexec. UpdatesTest builds a release App and registers an Updater and an
 * UpdateState in it; the tests then call check_and_download, install_update_now or update_task and
 * look at that state, the requests, the log and the saved settings. The state is read under its
 * mutex, since an install goes on while the test does. The tests that don't use the fixture cover
 * the address, builds that aren't releases and the JSON view.
 */
#include "desktop/src/updates.h"

#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/src/hash.h"
#include "core/src/log.h"
#include "core/src/rfc3339.h"
#include "core/src/server/state.h"
#include "core/src/sqlite.h"
#include "core/src/uuid.h"
#include "desktop/src/app_state.h"
#include "desktop/src/server_host.h"
#include "desktop/src/settings.h"
#include "desktop/src/updates_https.h"
#include "tests/support/env.h"
#include "tests/support/http_client.h"
#include "tests/support/minisign_signer.h"
#include "tests/support/recording_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_https_server.h"
#include "tests/support/test_library.h"

namespace glimmerbox_desktop::updates {
namespace {

namespace core = glimmerbox_core;
using glimmerbox_test::HttpsScript;
using glimmerbox_test::MinisignKey;
using glimmerbox_test::RecordingProgram;
using glimmerbox_test::ScopedEnv;
using glimmerbox_test::TestHttpsServer;
using glimmerbox_test::UserDirs;

// What the fixture's address becomes once target and running version are filled in, so these tests
// rely on the program calling itself 0.1.2 on linux-x86_64.
constexpr std::string_view kManifestPath = "/desktop/linux-x86_64/0.1.2";
constexpr std::string_view kDevIdentifier = "com.velmorrow.glimmerbox.desktop.updates-test";

// Holds until `done` or the bound passes; what `done` says then.
template <typename Done>
bool eventually(Done done) {
  // Asks every 10 ms for at most 30 s. `done` is asked once more at the end, so a condition that
  // comes true during the last sleep still counts.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done() && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

std::string manifest(std::string_view version, std::string_view url, std::string_view signature) {
  // Doubled braces are fmt's way of writing one. The values go in as they are, so a quote or a
  // backslash in them would break the JSON.
  return fmt::format(R"({{"version": "{}", "notes": "fixes", "pub_date": "2026-12-01T10:00:00Z",)"
                     R"( "platforms": {{"linux-x86_64": {{"url": "{}", "signature": "{}"}}}}}})",
                     version, url, signature);
}

// A release program with the test's key and its own update server, nothing started yet.
class UpdatesTest : public ::testing::Test {
 protected:
  // The variables are set before the updater is made and before any check, so that requests go to
  // the test server and its certificate is accepted.
  UpdatesTest() {
    env_.set("SSL_CERT_FILE", server_.certificate_file().c_str());
    // This string isn't a format, so the double braces stay as they are: they mark the places that
    // the updater fills in.
    env_.set(kUpdateUrlVariable, server_.url("/desktop/{{target}}/{{current_version}}").c_str());
    host::AppContext context = host::generate_context(host::kReleaseIdentifier);
    context.updater.public_key = key_.public_key_base64();
    app_ = std::make_unique<App>(std::move(context),
                                 std::vector<std::string>{"glimmerbox", "--autostart"});
    Updater updater = program_updater(*app_);
    // The helper has to exist for an install to begin. The recording pkexec notes its path instead
    // of running it; run by mistake, it would fail with status 1.
    glimmerbox_test::write_file(helper_dir_ / "install-update", "#!/bin/sh\nexit 1\n");
    std::filesystem::permissions(helper_dir_ / "install-update", std::filesystem::perms::owner_all);
    updater.helper = helper_dir_ / "install-update";
    updater.limits.connect = std::chrono::seconds(5);
    // Reads look_ when it is called, so a test can change the window's look after the fixture is
    // built.
    updater.window_look = [this](App&) { return look_; };
    // Takes the place of the restart that replaces the process, and notes what was true at that
    // moment: whether the library had stopped, and which arguments and path the program had.
    updater.restart = [this](App& app) {
      const auto state = host::app_state(app);
      // No app state at all counts as stopped too, since nothing is served then.
      restarted_with_library_stopped_ =
          !state || std::holds_alternative<host::NoLibrary>(state->library);
      server_stopped_before_restart_ = log_ && log_->contains("server stopped library=");
      restarted_as_ = app.args();
      restarted_from_ = app.own_path();
      // Counted last, so that a test which sees the count go up can read the plain members written
      // before it.
      restarts_.fetch_add(1);
    };
    // The App shares state_ with the fixture, so what a test sets there is what the updater sees.
    EXPECT_TRUE(app_->state().manage(std::make_shared<Updater>(std::move(updater))));
    EXPECT_TRUE(app_->state().manage(state_));
  }

  // Offers `version` with a package signed by `signer`.
  void publish(std::string_view version, const std::string& package, const MinisignKey& signer) {
    // The path holds the version, so a test can ask whether the package of one version was
    // fetched. The manifest is signed for exactly the bytes the server sends; tests that need a
    // mismatch script the package again afterwards.
    const std::string path = fmt::format("/packages/glimmerbox_{}.deb", version);
    server_.script(path, HttpsScript{.body = package});
    server_.script(std::string(kManifestPath),
                   HttpsScript{.body = manifest(version, server_.url(path), signer.sign(package))});
  }

  void seed_ready(std::string version, std::string bytes = "kept bytes") {
    std::lock_guard lock(state_->mutex);
    // Hashed first, because the next statement moves `bytes` away.
    std::string sha256 = core::hash::sha256_hex(bytes);
    state_->ready = ReadyUpdate{std::move(version), "https://x/p.deb", "sig", std::move(bytes),
                                std::move(sha256)};
  }

  // Returns a copy made under the lock, so the caller can compare it after the lock is gone.
  std::optional<std::string> ready_version() {
    std::lock_guard lock(state_->mutex);
    return state_->ready ? std::optional(state_->ready->version) : std::nullopt;
  }

  Updater& updater() { return *app_->state().get<Updater>(); }

  // Serves a library of its own on a free port.
  void serve() {
    if (library_) {
      return;  // served already
    }
    library_ = std::make_unique<glimmerbox_test::TestLibrary>();
    auto started =
        host::serve_folder(library_->root(), [](const std::filesystem::path& folder, bool create) {
          host::ServerHostOptions options;
          // Port 0 lets the system choose a free one; listening_port later tells which.
          options.port = 0;
          options.workers = std::vector<core::server::serving::Worker>{};
          return host::start_server(folder, create, options);
        });
    // An ASSERT in a helper returns from the helper only. The test that called it goes on, with
    // the failure recorded.
    ASSERT_TRUE(std::holds_alternative<host::Running>(started));
    auto state = std::make_shared<host::AppState>(host::settings_folder(*app_), std::move(started),
                                                  std::nullopt, false);
    ASSERT_TRUE(app_->state().manage(state));
  }

  // Installs a ready 0.1.3 with a stand-in pkexec that holds before it reads the package, checks
  // what it was asked to run, that the window's loop got its answer at once and that the
  // program serves on meanwhile, then lets it end with `status` and `answer`.
  void install_until_installer_runs(int status, std::string answer = "") {
    serve();
    // One stand-in at a time: each puts itself first on PATH and restores PATH when it goes.
    pkexec_.reset();
    log_.reset();
    pkexec_ = std::make_unique<RecordingProgram>(
        "pkexec", RecordingProgram::Behaviour{.wait_for_release = true,
                                              .keep_input = true,
                                              .answer = std::move(answer),
                                              .exit_status = status});
    // A new capture for each install, so the "server stopped" line that the restart looks for
    // can't come from an earlier one.
    log_ = std::make_unique<core::log::Capture>();
    // More than a socket's buffer holds, so that writing it waits for the held stand-in.
    package_ = std::string("the verified\0package", 20) + std::string(8 * 1024 * 1024, 'p');
    // The ready update holds the same bytes as package_, so both the hash given to pkexec and the
    // input it kept can be compared with that member.
    seed_ready("0.1.3", package_);
    // A window that is shown and not minimized is a reason for the task to wait, but an install
    // that the user asks for has to start all the same. It also makes the last field of the saved
    // record true.
    look_ = {true, false};
    const auto started = install_update_now(*app_);
    ASSERT_TRUE(started) << started.error();

    // Waits until pkexec has been started; the ASSERT on the size makes reading the first launch
    // valid.
    const auto launches = pkexec_->wait_for_launches(1);
    ASSERT_EQ(launches.size(), 1u);
    // The arguments carry the helper's path, the package's SHA-256 and the version. The package
    // itself goes through standard input, which the tests compare with package_ at the end.
    EXPECT_EQ(launches[0], (std::vector<std::string>{(helper_dir_ / "install-update").native(),
                                                     core::hash::sha256_hex(package_), "0.1.3"}));
    const auto saved = settings::load_settings(host::settings_folder(*app_));
    // The record is on disk while the installer still runs, so the next start can tell whether the
    // update took.
    EXPECT_EQ(saved.installing_update, (settings::InstallingUpdate{"0.1.2", "0.1.3", true}));
    EXPECT_TRUE(log_->contains("installing an update from=0.1.2 to=0.1.3"));
    // Nothing of the package was written where the user's other programs could change it.
    EXPECT_FALSE(std::filesystem::exists(updates_folder()));

    // While the package waits to be written, the status answers, the phone API still answers,
    // and a check doesn't fetch the version being installed.
    const UpdateView view = update_status(*app_);
    EXPECT_TRUE(view.release);
    // Starting the install takes the update out of `ready`; a failed install puts it back.
    EXPECT_EQ(view.ready, std::nullopt);
    const auto served = host::served_library(*host::app_state(*app_));
    ASSERT_TRUE(served);
    glimmerbox_test::HttpClient phone(served->listening_port->load());
    glimmerbox_test::HttpRequest request;
    request.target = "/v2/server";
    const auto answered = phone.send(request);
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(answered->status, 200);
    // The manifest now offers 0.1.3 again while that version is being installed. The check may
    // read the manifest, but it mustn't fetch the package or make it ready a second time.
    publish("0.1.3", "p", key_);
    check_and_download(*app_);
    EXPECT_EQ(server_.requests_for("/packages/glimmerbox_0.1.3.deb"), 0u);
    EXPECT_EQ(ready_version(), std::nullopt);
    EXPECT_EQ(restarts_.load(), 0);
    // From here on the install may end at any moment, so the checks on its middle state have to
    // come before this line.
    pkexec_->release();
  }

  std::optional<std::string> error_text() {
    std::lock_guard lock(state_->mutex);
    return state_->error;
  }

  // Members are destroyed from the bottom up: app_ goes first, while the members that its
  // updater's callbacks use still exist. A new member used by those callbacks belongs above app_.
  UserDirs dirs_;
  ScopedEnv env_;
  glimmerbox_test::TempDir helper_dir_;
  std::string package_;
  std::unique_ptr<RecordingProgram> pkexec_;
  std::unique_ptr<core::log::Capture> log_;
  TestHttpsServer server_;
  MinisignKey key_;
  std::shared_ptr<UpdateState> state_ = std::make_shared<UpdateState>();
  WindowLook look_{false, false};
  // Atomic because the restart callback writes it while the test's thread polls for it.
  std::atomic<int> restarts_{0};
  std::atomic<bool> restarted_with_library_stopped_{false};
  std::atomic<bool> server_stopped_before_restart_{false};
  std::vector<std::string> restarted_as_;
  std::optional<std::filesystem::path> restarted_from_;
  std::unique_ptr<glimmerbox_test::TestLibrary> library_;
  std::unique_ptr<App> app_;
};

TEST_F(UpdatesTest, ANewerReleaseSignedWellBecomesReady) {
  RecordingProgram pkexec("pkexec");
  core::log::Capture log;
  publish("0.1.3", "the new package", key_);
  {
    // An old error is planted so that the test can show that a good check clears it.
    std::lock_guard lock(state_->mutex);
    state_->error = "an older failure";
  }
  check_and_download(*app_);
  // Held to the end of the test; from here on the state is read directly, without the helpers that
  // take this lock themselves.
  std::lock_guard lock(state_->mutex);
  ASSERT_TRUE(state_->ready.has_value()) << state_->error.value_or("");
  EXPECT_EQ(state_->ready->version, "0.1.3");
  EXPECT_EQ(state_->ready->bytes, "the new package");
  EXPECT_FALSE(state_->error.has_value());
  EXPECT_FALSE(state_->checking);
  EXPECT_TRUE(state_->checked_at.has_value());
  EXPECT_TRUE(
      log.contains("INFO glimmerbox_desktop::updates: update downloaded and checked "
                   "version=0.1.3"));
  // The path has the platform and the running version filled in, and no header is ours.
  const auto seen = server_.requests();
  // One request for the manifest and one for the package, in that order.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, kManifestPath);
  for (const auto& request : seen) {
    for (const auto& [name, value] : request.headers) {
      // A header that named the program or its user would fail here, since the updater is meant to
      // send nothing of its own.
      EXPECT_TRUE(name == "host" || name == "accept") << name << ": " << value;
    }
  }
  // Kept in memory only; nothing installs by itself.
  EXPECT_FALSE(std::filesystem::exists(updates_folder()));
  EXPECT_TRUE(pkexec.launches().empty());
}

// In each row the check succeeds without a download: the manifest offers nothing newer than what
// is running or ready, or the server answers 204. That has to clear the old error and set
// checked_at.
TEST_F(UpdatesTest, ChecksThatFindNoNewReleaseClearTheError) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::optional<std::string> ready_after;
  };
  const std::vector<Case> cases = {
      {"the running version", [&] { publish("0.1.2", "p", key_); }, std::nullopt},
      {"an older one", [&] { publish("0.1.1", "p", key_); }, std::nullopt},
      {"an answer 204",
       [&] { server_.script(std::string(kManifestPath), HttpsScript{.status = 204}); },
       std::nullopt},
      {"the ready version",
       [&] {
         publish("0.1.3", "p", key_);
         seed_ready("0.1.3");
       },
       "0.1.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(state_->mutex);
      // Each row starts with nothing ready and an error to clear. `arrange` runs after this,
      // because the last row seeds a ready update that the reset would remove.
      state_->ready.reset();
      state_->error = "an older failure";
    }
    c.arrange();
    check_and_download(*app_);
    // ready_version takes the lock itself, so it is called before the lock below.
    EXPECT_EQ(ready_version(), c.ready_after);
    std::lock_guard lock(state_->mutex);
    EXPECT_FALSE(state_->error.has_value());
    EXPECT_TRUE(state_->checked_at.has_value());
  }
  // The ready version wasn't downloaded again.
  EXPECT_EQ(server_.requests_for("/packages/glimmerbox_0.1.3.deb"), 0u);
}

TEST_F(UpdatesTest, EveryFailedCheckKeepsTheReadyUpdateAndSaysWhy) {
  RecordingProgram pkexec("pkexec");
  const MinisignKey other;
  // The test server's own host and port with only the scheme changed, so these rows are about http
  // and not about an unknown address.
  const std::string plain_url = fmt::format("http://127.0.0.1:{}/packages/p.deb", server_.port());
  struct Case {
    std::string name;
    std::function<void()> arrange;
    // What the error says inside "Couldn't check for updates: {}."; a prefix.
    std::string why;
  };
  // The first row arranges nothing and expects a path without a script to answer 404. Where `why`
  // is empty, the details come from the HTTPS library, and only the fixed beginning of the message
  // is compared.
  const std::vector<Case> cases = {
      {"404", [] {}, "the update server answered HTTP 404"},
      {"500",
       [&] { server_.script(std::string(kManifestPath), HttpsScript{.status = 500, .body = "x"}); },
       "the update server answered HTTP 500"},
      {"malformed JSON",
       [&] { server_.script(std::string(kManifestPath), HttpsScript{.body = "{\"version\":"}); },
       "the update manifest isn't valid: "},
      {"no version",
       [&] {
         server_.script(std::string(kManifestPath), HttpsScript{.body = R"({"platforms": {}})"});
       },
       "the update manifest isn't valid: missing field `version`"},
      {"no platforms",
       [&] {
         server_.script(std::string(kManifestPath), HttpsScript{.body = R"({"version": "0.2.0"})"});
       },
       "the update manifest isn't valid: missing field `platforms`"},
      {"not a version",
       [&] {
         server_.script(std::string(kManifestPath),
                        HttpsScript{.body = R"({"version": "next", "platforms": {}})"});
       },
       "the update's version isn't a version: next"},
      {"no entry for this platform",
       [&] {
         server_.script(std::string(kManifestPath),
                        HttpsScript{.body = R"({"version": "0.2.0", "platforms": {}})"});
       },
       "the update 0.2.0 has no download for linux-x86_64"},
      {"an http download address",
       [&] {
         server_.script(std::string(kManifestPath),
                        HttpsScript{.body = manifest("0.2.0", plain_url, key_.sign("p"))});
       },
       "the update address must start with https://: " + plain_url},
      {"a redirect to http",
       [&] {
         server_.script(std::string(kManifestPath),
                        HttpsScript{.mode = HttpsScript::Mode::Redirect, .location = plain_url});
       },
       ""},
      {"a package signed with another key", [&] { publish("0.2.0", "p", other); },
       "the download's signature doesn't match the built-in key"},
      {"a package changed after signing",
       [&] {
         publish("0.2.0", "p", key_);
         server_.script("/packages/glimmerbox_0.2.0.deb", HttpsScript{.body = "q"});
       },
       "the download's signature doesn't match the built-in key"},
      {"an untrusted certificate",
       [&] {
         server_.script(std::string(kManifestPath), HttpsScript{.status = 204});
         env_.set("SSL_CERT_FILE", nullptr);
       },
       ""},
      {"GLIMMERBOX_UPDATE_URL that isn't a URL", [&] { env_.set(kUpdateUrlVariable, "not a url"); },
       "GLIMMERBOX_UPDATE_URL: "},
      {"an http GLIMMERBOX_UPDATE_URL", [&] { env_.set(kUpdateUrlVariable, plain_url.c_str()); },
       "the update address must start with https://: " + plain_url},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 0.1.9 lies between the running 0.1.2 and the 0.2.0 that rows offer, so those offers are
    // newer than the ready update and are really looked at. The failed check still has to leave
    // 0.1.9 and its bytes alone.
    seed_ready("0.1.9");
    // The last good check's time survives a failed one: "up to date" is never said of it.
    constexpr std::string_view kLastGoodCheck = "2026-12-27T04:00:00Z";
    {
      std::lock_guard lock(state_->mutex);
      state_->checked_at = std::string(kLastGoodCheck);
    }
    c.arrange();
    // Counted before the check, since earlier rows have left requests of their own.
    const std::size_t requests_before = server_.requests().size();
    check_and_download(*app_);
    std::lock_guard lock(state_->mutex);
    EXPECT_EQ(state_->checked_at, std::optional<std::string>(kLastGoodCheck));
    EXPECT_FALSE(state_->checking);
    ASSERT_TRUE(state_->error.has_value());
    EXPECT_TRUE(state_->error->starts_with("Couldn't check for updates: " + c.why))
        << *state_->error;
    EXPECT_TRUE(state_->error->ends_with(".")) << *state_->error;
    ASSERT_TRUE(state_->ready.has_value());
    EXPECT_EQ(state_->ready->version, "0.1.9");
    EXPECT_EQ(state_->ready->bytes, "kept bytes");
    // In these two rows nothing may reach the server as a request: the certificate is refused
    // during the TLS handshake, and the http address before any connection.
    if (c.name == "an untrusted certificate" || c.name == "an http GLIMMERBOX_UPDATE_URL") {
      EXPECT_EQ(server_.requests().size(), requests_before);
    }
    EXPECT_EQ(server_.requests_for("/packages/p.deb"), 0u);
    // Back to the fixture's surroundings.
    env_.set("SSL_CERT_FILE", server_.certificate_file().c_str());
    env_.set(kUpdateUrlVariable, server_.url("/desktop/{{target}}/{{current_version}}").c_str());
    // Undoes the row's script, so the next row begins with a 404 just as the first one did.
    server_.script(std::string(kManifestPath), HttpsScript{.status = 404});
  }
  EXPECT_FALSE(std::filesystem::exists(updates_folder()));
  EXPECT_TRUE(pkexec.launches().empty());
}

TEST_F(UpdatesTest, ARedirectToHttpsIsFollowed) {
  publish("0.1.3", "p", key_);
  const std::string manifest_text =
      manifest("0.1.3", server_.url("/packages/glimmerbox_0.1.3.deb"), key_.sign("p"));
  server_.script("/moved", HttpsScript{.body = manifest_text});
  // Replaces the manifest that publish scripted with a redirect. The package script from publish
  // stays, so the manifest at /moved leads to a download that works.
  server_.script(std::string(kManifestPath), HttpsScript{.mode = HttpsScript::Mode::Redirect,
                                                         .location = server_.url("/moved")});
  check_and_download(*app_);
  EXPECT_EQ(ready_version(), "0.1.3");
  EXPECT_EQ(server_.requests_for("/moved"), 1u);
}

TEST_F(UpdatesTest, AStalledServerEndsTheCheckAndTheNextOneRuns) {
  // Short limits, so that each stalled case ends soon. The limits are read from the registered
  // updater, which is why changing them here has an effect.
  updater().limits.whole_answer = std::chrono::milliseconds(500);
  updater().limits.low_speed_time = std::chrono::seconds(1);
  const std::vector<std::pair<std::string, std::function<void()>>> stalls = {
      {"accepts and never answers",
       [&] {
         server_.script(std::string(kManifestPath), HttpsScript{.mode = HttpsScript::Mode::Silent});
       }},
      {"sends the head and stalls the body",
       [&] {
         server_.script(
             std::string(kManifestPath),
             HttpsScript{.mode = HttpsScript::Mode::StallBody, .body = std::string(100, ' ')});
       }},
      {"trickles the package",
       [&] {
         publish("0.1.3", "p", key_);
         server_.script("/packages/glimmerbox_0.1.3.deb",
                        HttpsScript{.mode = HttpsScript::Mode::Trickle,
                                    .body = std::string(64, 'p'),
                                    .trickle_gap = std::chrono::milliseconds(100)});
       }},
  };
  for (const auto& [name, arrange] : stalls) {
    SCOPED_TRACE(name);
    arrange();
    check_and_download(*app_);
    {
      std::lock_guard lock(state_->mutex);
      EXPECT_FALSE(state_->checking);
      ASSERT_TRUE(state_->error.has_value());
      EXPECT_TRUE(state_->error->starts_with("Couldn't check for updates: ")) << *state_->error;
    }
    // The same path now answers 204. If the stalled check had left `checking` set or a transfer
    // open, this one couldn't finish and clear the error.
    server_.script(std::string(kManifestPath), HttpsScript{.status = 204});
    check_and_download(*app_);
    std::lock_guard lock(state_->mutex);
    EXPECT_FALSE(state_->error.has_value()) << *state_->error;
  }
}

TEST_F(UpdatesTest, ACheckForUpdateDuringACheckAnswersAtOnce) {
  {
    std::lock_guard lock(state_->mutex);
    // Set by hand as if another check were going on. The call has to answer with the current view
    // instead of waiting or starting a second check, so the server sees no request.
    state_->checking = true;
  }
  const auto view = check_for_update(*app_);
  ASSERT_TRUE(view.has_value());
  EXPECT_TRUE(view->release);
  EXPECT_TRUE(view->checking);
  EXPECT_TRUE(server_.requests().empty());
}

// Time as the task asks for it: each sleep moves it on, until the horizon ends the task.
class FakeTaskClock final : public TaskClock {
 public:
  explicit FakeTaskClock(std::chrono::seconds horizon) : horizon_(horizon) {}
  std::chrono::steady_clock::time_point now() override { return start_ + elapsed_; }
  boost::asio::awaitable<bool> sleep(std::chrono::milliseconds how_long) override {
    // Doesn't wait at all: it moves the time on and answers. With a horizon of 100 s, a sleep that
    // ends at 99 s answers true, and one that ends at 100 s answers false and stops update_task.
    elapsed_ += how_long;
    co_return elapsed_ < horizon_;
  }
  // For time that goes by outside a sleep, such as the length of a check; it never ends the task
  // by itself.
  void pass(std::chrono::milliseconds how_long) { elapsed_ += how_long; }
  [[nodiscard]] std::chrono::seconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::seconds>(elapsed_);
  }

 private:
  const std::chrono::steady_clock::time_point start_{};
  std::chrono::milliseconds elapsed_{0};
  const std::chrono::milliseconds horizon_;
};

TEST_F(UpdatesTest, TheTaskChecksOnItsScheduleAndNeverInstallsByItself) {
  RecordingProgram pkexec("pkexec");
  using std::chrono::seconds;
  for (const bool auto_update : {true, false}) {
    SCOPED_TRACE(auto_update ? "auto-update on" : "auto-update off");
    ASSERT_TRUE(settings::save_auto_update(host::settings_folder(*app_), auto_update));
    // 120 + 43200 + 600 = 43920 s: room for the first wait, two periods of 6 hours and 10 minutes
    // more. The third check ends at 43455 s, and the fourth would be due far beyond the horizon.
    auto clock = std::make_shared<FakeTaskClock>(seconds(120 + 2 * 21600 + 600));
    std::vector<seconds> checks;
    int looks = 0;
    updater().clock = clock;
    // Each check takes 45 s; the first one fails.
    updater().check = [&](App& app) {
      checks.push_back(clock->elapsed());
      clock->pass(seconds(45));
      std::lock_guard lock(state_->mutex);
      state_->error = checks.size() == 1 ? std::optional<std::string>("failed") : std::nullopt;
      if (!state_->ready) {
        state_->ready = ReadyUpdate{"0.1.3", "u", "s", "b", ""};
      }
      (void)app;
    };
    updater().window_look = [&](App&) {
      ++looks;
      return WindowLook{false, false};
    };
    // A known text to begin with, so the case with auto-update off can show that the task left it
    // untouched.
    set_waiting_for(*app_, "as it was");
    // Waits until the task has returned, and rethrows what it threw. The lambdas above refer to
    // locals of this round, so the task has to be over before they go.
    boost::asio::co_spawn(app_->window_runtime().io(), update_task(*app_), boost::asio::use_future)
        .get();
    // Periods count from the end of a check: the first runs at 120 and ends at 165, 165 + 21600 =
    // 21765, and 21765 + 45 + 21600 = 43410. A check that failed doesn't shorten the wait.
    EXPECT_EQ(checks, (std::vector<seconds>{seconds(120), seconds(21765), seconds(43410)}));
    std::lock_guard lock(state_->mutex);
    if (auto_update) {
      // One look at every tick: 2 checks' worth of 6 hours and a bit, at 60 s each.
      EXPECT_GE(looks, 2 * 360);
      EXPECT_EQ(state_->waiting_for, kInstallsOnlyOnRequest);
    } else {
      // With auto-update off the task doesn't even ask about the window, because that test comes
      // before reason_to_wait.
      EXPECT_EQ(looks, 0);
      EXPECT_EQ(state_->waiting_for, "as it was");
    }
    state_->ready.reset();
  }
  EXPECT_TRUE(pkexec.launches().empty());
}

TEST_F(UpdatesTest, WhyAReadyUpdateWaits) {
  serve();
  const auto served = host::served_library(*host::app_state(*app_));
  ASSERT_TRUE(served);
  const core::server::ServerState& server = *served;
  // Writes an upload into the library's own database, last touched `ago` minutes back. Its state
  // is 'failed', so it is the recent time that has to count and not an upload still running.
  const auto upload_row = [&](std::chrono::minutes ago) {
    auto guard = core::server::lock_store(server);
    ASSERT_TRUE(guard);
    // Cut to whole seconds before it becomes the text that the row stores.
    const auto at = core::format_rfc3339(
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - ago));
    ASSERT_TRUE(at);
    ASSERT_TRUE(core::server::store_of(*guard).conn().execute(fmt::format(
        "INSERT INTO uploads (upload_id, device_id, chunk_size, state, created_at, updated_at)"
        " VALUES ('{}', 'x', 4, 'failed', '{}', '{}')",
        core::uuid_text(*core::new_uuid()), *at, *at)));
  };
  struct Case {
    std::string name;
    WindowLook look;
    std::function<void()> arrange;
    std::function<void()> undo;
    std::string reason;
  };
  // The rows with a visible window come first and show that this reason stands by itself; the
  // hidden ones each add one kind of phone activity. The upload row isn't deleted afterwards, so
  // that case has to stay last.
  const std::vector<Case> cases = {
      {"shown", {true, false}, [] {}, [] {}, std::string(kSomeoneUsingPc)},
      {"shown, can't tell whether minimized",
       {true, std::nullopt},
       [] {},
       [] {},
       std::string(kSomeoneUsingPc)},
      {"minimized", {true, true}, [] {}, [] {}, std::string(kInstallsOnlyOnRequest)},
      {"can't tell whether shown",
       {std::nullopt, std::nullopt},
       [] {},
       [] {},
       std::string(kInstallsOnlyOnRequest)},
      {"hidden, nothing going on",
       {false, false},
       [] {},
       [] {},
       std::string(kInstallsOnlyOnRequest)},
      {"hidden, a phone's files being checked",
       {false, false},
       [&] { server.upload_checks->in_flight = 1; },
       [&] { server.upload_checks->in_flight = 0; },
       "a phone's new files are being checked"},
      {"hidden, a phone talking",
       {false, false},
       [&] { server.last_phone_activity->at = std::chrono::steady_clock::now(); },
       [&] { server.last_phone_activity->at.reset(); },
       "a phone is talking to this PC"},
      {"hidden, an upload row 5 minutes ago",
       {false, false},
       [&] { upload_row(std::chrono::minutes(5)); },
       [] {},
       "phones are backing up"},
  };
  // look_ is read through the fixture's window_look. `undo` runs after the comparison, so one
  // row's activity doesn't reach the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    look_ = c.look;
    c.arrange();
    EXPECT_EQ(reason_to_wait(*app_), c.reason);
    c.undo();
  }
}

TEST_F(UpdatesTest, InstallingNeedsAReadyUpdateAndItsRecord) {
  // No updater.
  App dev(host::generate_context(kDevIdentifier), {});
  // This App has had no updater registered, so the call fails before it looks for a ready update.
  EXPECT_EQ(install_update_now(dev).error(), kNoUpdater);

  // Nothing ready: no settings are written.
  EXPECT_EQ(install_update_now(*app_).error(), kNothingWaiting);
  EXPECT_FALSE(std::filesystem::exists(settings::settings_file(host::settings_folder(*app_))));

  // A save that fails drops the update.
  RecordingProgram pkexec("pkexec");
  seed_ready("0.1.3");
  const std::filesystem::path folder = host::settings_folder(*app_);
  // A folder with the temporary file's name is in the way, so writing the settings fails, whatever
  // rights the test runs with.
  std::filesystem::create_directories(folder / "settings.json.tmp");
  const auto failed = install_update_now(*app_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("couldn't save the settings: ")) << failed.error();
  // Without its record an install mustn't start, and here the update is dropped rather than put
  // back: a later check has to fetch it again.
  EXPECT_EQ(ready_version(), std::nullopt);
  EXPECT_TRUE(pkexec.launches().empty());
}

TEST_F(UpdatesTest, AnInstallerThatSucceedsStopsTheLibraryAndRestarts) {
  install_until_installer_runs(0, "installed");
  // The install ends by itself after pkexec is released, so the restart has to be waited for.
  ASSERT_TRUE(eventually([&] { return restarts_.load() == 1; }));
  EXPECT_EQ(pkexec_->kept_input(), package_);
  // Both are noted inside the restart callback, so they tell about the order: the server stops
  // first, then the program restarts.
  EXPECT_TRUE(restarted_with_library_stopped_);
  EXPECT_TRUE(server_stopped_before_restart_);
  EXPECT_EQ(restarted_as_, (std::vector<std::string>{"glimmerbox", "--autostart"}));
  EXPECT_EQ(restarted_from_, host::read_own_path());
}

TEST_F(UpdatesTest, AnInstallThatFailsPutsTheUpdateBackAndSaysWhy) {
  struct Case {
    std::string name;
    int status;
    std::string answer;
    std::string error;
  };
  // 126 and 127 are pkexec's own statuses, and each has a sentence. With another status the
  // helper's answer is used as the reason, and the status number only when that answer is empty.
  const std::vector<Case> cases = {
      {"the helper found a mismatch", 1, "the package isn't the one whose signature was checked",
       "The update couldn't be installed: the package isn't the one whose signature was "
       "checked."},
      {"the password dialog was dismissed", 126, "",
       "The update couldn't be installed: the administrator's password wasn't given."},
      {"pkexec refused", 127, "",
       "The update couldn't be installed: pkexec didn't allow the update helper to run."},
      {"a helper that ended without a word", 3, "",
       "The update couldn't be installed: the package installer ended with status 3."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs the whole install again for each row, which works because the failed one before it put
    // everything back.
    install_until_installer_runs(c.status, c.answer);
    // The update's return is taken as the sign that the install is over, so the error has to be in
    // place by then.
    ASSERT_TRUE(eventually([&] { return ready_version().has_value(); }));
    EXPECT_EQ(ready_version(), "0.1.3");
    EXPECT_EQ(error_text(), c.error);
    EXPECT_EQ(pkexec_->kept_input(), package_);
    // The record has to go as well; otherwise the next start would report an update that didn't
    // install.
    EXPECT_FALSE(settings::load_settings(host::settings_folder(*app_)).installing_update);
    EXPECT_EQ(restarts_.load(), 0);
  }
}

TEST_F(UpdatesTest, ACheckoutBuildWithoutTheHelperSaysUpdatesInstallOnlyWhenPackaged) {
  RecordingProgram pkexec("pkexec");
  updater().helper = helper_dir_ / "no-such-helper";
  seed_ready("0.1.3");
  const auto failed = install_update_now(*app_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), kOnlyPackaged);
  // A missing helper is found before anything changes: the update stays ready, no settings are
  // written and pkexec isn't started.
  EXPECT_EQ(ready_version(), "0.1.3");
  EXPECT_FALSE(std::filesystem::exists(settings::settings_file(host::settings_folder(*app_))));
  EXPECT_TRUE(pkexec.launches().empty());
}

TEST_F(UpdatesTest, WithoutPkexecTheInstallFailsAtOnce) {
  glimmerbox_test::TempDir empty;
  // An empty folder as the whole PATH, so pkexec can't be found even on a machine that has it.
  env_.set("PATH", empty.path().c_str());
  seed_ready("0.1.3");
  const auto failed = install_update_now(*app_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(
      failed.error().starts_with("The update couldn't be installed: couldn't start pkexec: "))
      << failed.error();
  EXPECT_TRUE(failed.error().ends_with("."));
  // Unlike a failed save, a failed start keeps the update, and the record written for the install
  // is taken out again.
  EXPECT_EQ(ready_version(), "0.1.3");
  EXPECT_FALSE(settings::load_settings(host::settings_folder(*app_)).installing_update);
}

TEST_F(UpdatesTest, TheRestartReplacesTheProcessWithTheSameArguments) {
  RecordingProgram started("restarted");
  // The third argument is the program's own path, here a recording program, so the restart has
  // something harmless to run in this process's place.
  App child_app(host::generate_context(host::kReleaseIdentifier),
                {"glimmerbox", "--autostart", "an argument with spaces", ""},
                started.folder() / "restarted");
  // The restart replaces the process it runs in, so it happens in a child, and the parent looks at
  // how the child ended.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A new updater is made here because the fixture's one has its restart replaced. Status 0
    // comes from the recording program, and 99 means that the call returned.
    program_updater(child_app).restart(child_app);
    ::_exit(99);  // the restart didn't replace the process
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const auto launches = started.wait_for_launches(1);
  ASSERT_EQ(launches.size(), 1u);
  // The program's name isn't among the recorded arguments. The one with spaces and the empty one
  // show that no shell splits or drops them.
  EXPECT_EQ(launches[0], (std::vector<std::string>{"--autostart", "an argument with spaces", ""}));
}

TEST_F(UpdatesTest, TheStartAfterAnInstallRecordsWhetherItTook) {
  const std::filesystem::path folder = host::settings_folder(*app_);
  // A record from before, to show that an update which didn't take leaves it as it was.
  const settings::LastUpdate older{"0.1.0", "0.1.1", "2026-01-01T00:00:00Z"};
  struct Case {
    std::string name;
    std::optional<settings::Settings> file;
    bool blocked_save = false;
    // By the rows below: 2 when no update took, 1 when one took and the window had been open, 0
    // when one took and it had been closed.
    int answer;
    bool took;
  };
  // auto_update is false because that isn't the default: settings rebuilt from scratch instead of
  // kept would show.
  const auto installing = [&](std::string to, bool window_was_open) {
    settings::Settings saved;
    saved.auto_update = false;
    saved.installing_update = settings::InstallingUpdate{"0.1.1", std::move(to), window_was_open};
    saved.last_update = older;
    return saved;
  };
  settings::Settings nothing_installing;
  nothing_installing.auto_update = false;
  const std::vector<Case> cases = {
      {"no file", std::nullopt, false, 2, false},
      {"no installing_update", nothing_installing, false, 2, false},
      {"took, the window was open", installing("0.1.2", true), false, 1, true},
      {"took, the window was closed", installing("0.1.2", false), false, 0, true},
      {"didn't take", installing("0.1.3", true), false, 2, false},
      {"took, but the save fails", installing("0.1.2", true), true, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Also removes the folder that blocks saving, so a blocked row can't affect a later one.
    std::filesystem::remove_all(folder);
    {
      std::lock_guard lock(state_->mutex);
      state_->error.reset();
    }
    if (c.file) {
      ASSERT_TRUE(settings::save_settings(folder, *c.file));
    }
    if (c.blocked_save) {
      // Made after the settings are saved above, or that save would fail too.
      std::filesystem::create_directories(folder / "settings.json.tmp");
    }
    // A left-over package folder is planted in each row; the start has to remove it whether or not
    // an update took.
    std::filesystem::create_directories(updates_folder());
    glimmerbox_test::write_file(updates_folder() / "glimmerbox_0.1.2.deb", "left over");
    core::log::Capture log;

    // The file's text before the start, to compare with after a save that fails.
    const std::string before = std::filesystem::exists(settings::settings_file(folder))
                                   ? glimmerbox_test::read_file(settings::settings_file(folder))
                                   : "";
    EXPECT_EQ(after_update_check(*app_), c.answer);
    EXPECT_FALSE(std::filesystem::exists(updates_folder()));
    const settings::Settings after = settings::load_settings(folder);
    std::lock_guard lock(state_->mutex);
    // Nothing was being installed, so the settings have to come back unchanged and no error may be
    // shown.
    if (!c.file || !c.file->installing_update) {
      EXPECT_EQ(after, c.file.value_or(settings::Settings{}));
      EXPECT_FALSE(state_->error.has_value());
      continue;
    }
    // The update took even though its record couldn't be written: the failure is only logged, the
    // file keeps its old text, and the answer still follows from the window.
    if (c.blocked_save) {
      EXPECT_TRUE(
          log.contains("WARN glimmerbox_desktop::updates: couldn't save the settings "
                       "after an update: "));
      EXPECT_EQ(glimmerbox_test::read_file(settings::settings_file(folder)), before);
      EXPECT_TRUE(log.contains("INFO glimmerbox_desktop::updates: updated from=0.1.1 to=0.1.2"));
      continue;
    }
    EXPECT_FALSE(after.installing_update.has_value());
    EXPECT_EQ(after.auto_update, false);
    // The running version decides: 0.1.2 equals the recorded target in the rows that took. With
    // 0.1.3 recorded the program is still 0.1.2, so last_update stays and the error names the
    // version.
    if (c.took) {
      EXPECT_TRUE(log.contains("INFO glimmerbox_desktop::updates: updated from=0.1.1 to=0.1.2"));
      ASSERT_TRUE(after.last_update.has_value());
      EXPECT_EQ(after.last_update->from, "0.1.1");
      EXPECT_EQ(after.last_update->to, "0.1.2");
      EXPECT_TRUE(core::parse_rfc3339(after.last_update->at).has_value());
      EXPECT_FALSE(state_->error.has_value());
    } else {
      EXPECT_TRUE(log.contains(
          "WARN glimmerbox_desktop::updates: the update didn't install to=0.1.3 version=0.1.2"));
      EXPECT_EQ(after.last_update, older);
      EXPECT_EQ(state_->error,
                "The update to version 0.1.3 didn't install. It's tried again at the next check.");
    }
  }
}

TEST(UpdateAddress, TheBuiltInManifestIsLatestJsonOverHttps) {
  ScopedEnv env;
  // Cleared first, so an address set in the surroundings of the test run can't replace the
  // built-in one.
  env.set(kUpdateUrlVariable, nullptr);
  const auto address = update_address(UpdaterSettings{}.endpoint, "0.1.2");
  ASSERT_TRUE(address.has_value()) << address.error();
  EXPECT_TRUE(address->starts_with("https://")) << *address;
  EXPECT_TRUE(address->ends_with("/latest.json")) << *address;
}

TEST(UpdatesDevBuild, DevBuildsNeitherCheckNorInstall) {
  UserDirs dirs;
  App dev(host::generate_context(kDevIdentifier), {});
  const UpdateView view = update_status(dev);
  EXPECT_FALSE(view.release);
  EXPECT_EQ(view.version, "0.1.2");
  EXPECT_TRUE(view.auto_update);
  EXPECT_FALSE(view.checking);
  EXPECT_FALSE(view.checked_at || view.ready || view.waiting_for || view.error);
  EXPECT_EQ(check_for_update(dev).error(), kDevNoUpdates);
  EXPECT_EQ(install_update_now(dev).error(), kNoUpdater);

  // No task: nothing is registered for one to run with, and the check is never called.
  int checks = 0;
  Updater updater = program_updater(dev);
  updater.check = [&checks](App&) { ++checks; };
  // Answers success although nothing starts, so callers needn't tell the two kinds of build apart.
  // The null lookups below show that neither the updater nor its state was registered.
  ASSERT_TRUE(start_updates(dev, std::move(updater)));
  EXPECT_EQ(dev.state().get<Updater>(), nullptr);
  EXPECT_EQ(dev.state().get<UpdateState>(), nullptr);
  EXPECT_EQ(checks, 0);
}

TEST(UpdateViewJson, HasItsKeysInOrderWithTheirTypes) {
  UpdateView full{true,
                  "0.1.2",
                  false,
                  true,
                  "2026-12-27T04:00:00Z",
                  "0.1.3",
                  "waiting",
                  "it failed",
                  settings::LastUpdate{"0.1.1", "0.1.2", "2026-12-01T00:00:00Z"}};
  // Compared as text, so the order of the keys counts along with their names and types.
  EXPECT_EQ(core::json::dump_compact(to_json(full)),
            R"({"release":true,"version":"0.1.2","auto":false,"checking":true,)"
            R"("checked_at":"2026-12-27T04:00:00Z","ready":"0.1.3","waiting_for":"waiting",)"
            R"("error":"it failed","last_update":{"from":"0.1.1","to":"0.1.2",)"
            R"("at":"2026-12-01T00:00:00Z"}})");
  // Empty optionals have to appear as null instead of being left out, so a reader finds the same
  // nine keys each time.
  UpdateView empty;
  empty.version = "0.1.2";
  EXPECT_EQ(
      core::json::dump_compact(to_json(empty)),
      R"({"release":false,"version":"0.1.2","auto":true,"checking":false,)"
      R"("checked_at":null,"ready":null,"waiting_for":null,"error":null,"last_update":null})");
}

}  // namespace
}  // namespace glimmerbox_desktop::updates
