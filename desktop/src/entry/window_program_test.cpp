// The program's window, run as a child process under a display of the test's own: made hidden
// with --autostart, shown by a second start, hidden by the close button, shown at start without
// --autostart; and the program without a display or without a session bus.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/src/base/fd.h"
#include "core/src/error.h"
#include "core/src/hash.h"
#include "core/src/platform/files.h"
#include "core/src/platform/services.h"
#include "desktop/src/app.h"
#include "desktop/src/autostart.h"
#include "desktop/src/server_host.h"
#include "desktop/src/settings.h"
#include "desktop/src/updates.h"
#include "tests/support/desktop/tray_host_stand_in.h"
#include "tests/support/desktop/x11_windows.h"
#include "tests/support/env.h"
#include "tests/support/http_client.h"
#include "tests/support/minisign_signer.h"
#include "tests/support/recording_program.h"
#include "tests/support/simulated_phone.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_https_server.h"
#include "tests/support/test_library.h"

namespace glimmerbox_desktop::host {
namespace {

namespace core = glimmerbox_core;
using glimmerbox_test::X11Windows;

// Only a guard against a program that hangs: no test waits this long when it works.
constexpr auto kHangGuard = std::chrono::seconds(60);

// The program as a child with the given arguments, its log (standard output) read as it comes.
class Child {
 public:
  // Forks with one pipe for the child's input and one for its output and errors. O_CLOEXEC closes
  // the original pipe ends at exec, while the dup2 copies stay open, so a Child started later
  // can't hold an earlier one's pipes open.
  explicit Child(std::vector<std::string> args, const char* program = GLIMMERBOX_PROGRAM) {
    int out[2];
    int in[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(out[1], STDERR_FILENO);
      // execv wants pointers to mutable characters and a null at the end. The strings belong to
      // the by-value args, which live until the exec replaces the process.
      std::vector<char*> argv{const_cast<char*>(program)};
      for (std::string& arg : args) {
        argv.push_back(arg.data());
      }
      argv.push_back(nullptr);
      ::execv(program, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    // The parent's copy of the write end is closed by now. If it stayed open, read_more() would
    // never see the end of output after the child exits, and wait() would sit out the guard.
    out_.reset(out[0]);
    in_.reset(in[1]);
  }
  // The text goes out as given, so a command needs its own newline.
  void send(std::string_view text) {
    EXPECT_EQ(::write(in_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The next whole line that starts with `prefix`, without its newline.
  std::optional<std::string> line_starting(std::string_view prefix) {
    // Goes through whole lines from scanned_ on and drops those that don't match. With "{a}\n{b"
    // read so far, the first call for "{" returns "{a}" and leaves scanned_ at 4; the next call
    // reads more until the second line has its newline.
    while (true) {
      while (scanned_ < output_.size()) {
        const std::size_t end = output_.find('\n', scanned_);
        if (end == std::string::npos)
          break;
        std::string line = output_.substr(scanned_, end - scanned_);
        scanned_ = end + 1;
        if (line.starts_with(prefix))
          return line;
      }
      if (!read_more())
        return std::nullopt;
    }
  }
  ~Child() {
    // Ends a child that a failed assertion left running, so it doesn't keep the phone port from
    // the next test. After wait() the pid is already reaped and may belong to another process, so
    // it must not be signalled.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  [[nodiscard]] pid_t pid() const { return pid_; }

  // Searches all output from its start, and doesn't move scanned_. Text that has already appeared
  // matches at once, so this can't wait for a second occurrence.
  bool read_until(std::string_view text) {
    while (output_.find(text) == std::string::npos) {
      if (!read_more())
        return false;
    }
    return true;
  }
  int wait() {
    // The output is drained before waitpid, because a child blocked on a full pipe could never
    // exit.
    while (read_more()) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = status;
    // Death by a signal becomes 128 plus its number, as in a shell: SIGKILL, 9, gives 137. A test
    // that expects 0 therefore fails on a crash too.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void signal(int number) { ::kill(pid_, number); }
  [[nodiscard]] const std::string& output() const { return output_; }

 private:
  bool read_more() {
    pollfd fd{out_.get(), POLLIN, 0};
    // Zero is the guard running out and a negative value an error; both count as the end of
    // output. When the child closes its end, poll returns at once and the read below gives 0.
    if (::poll(&fd, 1, static_cast<int>(std::chrono::milliseconds(kHangGuard).count())) <= 0) {
      return false;
    }
    char buffer[4096];
    const ssize_t n = ::read(out_.get(), buffer, sizeof buffer);
    if (n <= 0)
      return false;
    output_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  core::UniqueFd out_;
  core::UniqueFd in_;
  std::string output_;
  // The offset in output_ just past the last line that line_starting took.
  std::size_t scanned_ = 0;
  std::optional<int> status_;
};

// Sets up the environment that each Child inherits at its fork, so a test that changes a variable
// must do so before it makes the Child.
class WindowProgramTest : public ::testing::Test {
 protected:
  WindowProgramTest() {
    // A file where the log folder should be: the log goes to standard output.
    glimmerbox_test::write_file(core::platform::logs_dir(), "");
    // Colour codes would break up the log lines that the tests look for as plain text.
    env_.set("NO_COLOR", "1");
    env_.set("GLIMMERBOX_LIBRARY", core::path_text(library_.root()).c_str());
    // The one-copy socket lies in this folder; second starts need it to reach the first.
    std::filesystem::create_directories(std::getenv("XDG_RUNTIME_DIR"));
  }

  // Makes a new connection for each call, so an answer shows that the server still accepts phones.
  // A failed request counts as no answer.
  bool phone_api_answers() {
    glimmerbox_test::HttpClient client(kServerPort);
    glimmerbox_test::HttpRequest request;
    request.target = "/v2/server";
    auto answer = client.send(request);
    return answer && answer->status == 200;
  }
  // The second copy has to end by itself with success. The first may map its window a little after
  // that exit, so the mapping is waited for, not checked once.
  void second_start_shows(X11Windows& x11, X11Windows::Window window) {
    Child second({});
    EXPECT_EQ(second.wait(), 0);
    EXPECT_NE(second.output().find("Glimmerbox is already running: showing its window"),
              std::string::npos)
        << second.output();
    EXPECT_TRUE(x11.wait_mapped(window, true));
  }

  glimmerbox_test::UserDirs dirs_;
  glimmerbox_test::ScopedEnv env_;
  glimmerbox_test::TestLibrary library_;
};

TEST_F(WindowProgramTest, HiddenAtLoginShownBySecondStartsHiddenByTheCloseButton) {
  Child first({"--autostart"});
  ASSERT_TRUE(first.read_until("server started")) << first.output();
  X11Windows x11;
  // The window exists before it is ever shown, so it can be found by process and title, and its
  // size and limits read, while it is still unmapped.
  const auto window = x11.wait_for(first.pid(), "Glimmerbox");
  ASSERT_TRUE(window.has_value()) << first.output();
  EXPECT_FALSE(x11.is_mapped(*window));
  const X11Windows::Hints hints = x11.size_hints(*window);
  EXPECT_EQ(hints.min_width, 960);
  EXPECT_EQ(hints.min_height, 620);
  EXPECT_FALSE(hints.has_max);
  const X11Windows::Size size = x11.size(*window);
  EXPECT_EQ(size.width, 1320);
  EXPECT_EQ(size.height, 860);

  second_start_shows(x11, *window);
  // Closing must hide the window, not destroy it: the same window id is mapped again by the next
  // second start, and the server answers in between.
  x11.send_close_request(*window);
  EXPECT_TRUE(x11.wait_mapped(*window, false));
  EXPECT_TRUE(phone_api_answers());
  second_start_shows(x11, *window);

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0) << first.output();
}

TEST_F(WindowProgramTest, ShownAtAnOrdinaryStartWithItsPageAndTheLoginEntryWritten) {
  Child program({});
  ASSERT_TRUE(program.read_until("server started")) << program.output();
  X11Windows x11;
  const auto window = x11.wait_for(program.pid(), "Glimmerbox");
  ASSERT_TRUE(window.has_value()) << program.output();
  EXPECT_TRUE(x11.wait_mapped(*window, true));
  // Taken only when the variable names a file for the picture.
  if (const char* shot = std::getenv("GLIMMERBOX_WINDOW_SCREENSHOT")) {
    // For people to look at, not an assertion: the page paints in its own time.
    EXPECT_TRUE(x11.wait_for_painted(*window));
    EXPECT_TRUE(x11.save_screen_png(shot));
  }

  // A release build's first start turns starting at login on.
  if (configured_identifier() == kReleaseIdentifier) {
    const auto entry = core::platform::read_run_value(configured_identifier());
    // get_if gives null when the entry holds another state than Present, so the assertion has to
    // come before the command is read.
    const auto* present = std::get_if<core::platform::RunValue::Present>(&entry.value);
    ASSERT_NE(present, nullptr);
    EXPECT_EQ(present->command,
              autostart::autostart_command(std::filesystem::path(GLIMMERBOX_PROGRAM)));
    // The setting is optional, and an unset one doesn't equal true, so this also fails when the
    // decision was never saved.
    EXPECT_EQ(settings::load_settings(core::platform::settings_dir(configured_identifier()))
                  .start_with_windows,
              true);
  }
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0) << program.output();
}

TEST_F(WindowProgramTest, TheTrayShowsTheWindowAndQuits) {
  // The tray is up before the program starts, so the icon has a host to go to from the beginning.
  glimmerbox_test::TrayHostStandIn tray;
  Child program({"--autostart"});
  ASSERT_TRUE(program.read_until("server started")) << program.output();
  const auto item = tray.wait_for_item();
  ASSERT_TRUE(item.has_value()) << program.output();
  EXPECT_EQ(tray.property(*item, "Title"), "Glimmerbox");
  EXPECT_EQ(tray.property(*item, "Status"), "Active");
  EXPECT_EQ(tray.property(*item, "Id"), std::string(configured_identifier()));
  // Each entry pairs the id that click() takes with its label. The count is asserted first because
  // the entries are then used by index: 0 shows the window, 1 quits.
  const auto entries = tray.menu(*item);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].second, "Show Glimmerbox");
  EXPECT_EQ(entries[1].second, "Quit (stops backups)");

  X11Windows x11;
  const auto window = x11.wait_for(program.pid(), "Glimmerbox");
  ASSERT_TRUE(window.has_value());
  EXPECT_FALSE(x11.is_mapped(*window));
  EXPECT_TRUE(tray.click(*item, entries[0].first));
  EXPECT_TRUE(x11.wait_mapped(*window, true));
  // Hides the window again, so that the secondary activation below has to show it by itself and
  // can't pass on the menu click's result.
  x11.send_close_request(*window);
  EXPECT_TRUE(x11.wait_mapped(*window, false));
  EXPECT_TRUE(tray.secondary_activate(*item));
  EXPECT_TRUE(x11.wait_mapped(*window, true));

  EXPECT_TRUE(tray.click(*item, entries[1].first));
  EXPECT_EQ(program.wait(), 0) << program.output();
  EXPECT_NE(program.output().find("server stopped library="), std::string::npos)
      << program.output();
}

// A release build keeps a switch-off made in the session's startup settings while the setting
// is on, and rewrites an entry that names another place of the program.
TEST_F(WindowProgramTest, StartUpKeepsASwitchOffAndRewritesAMovedProgram) {
  if (configured_identifier() != kReleaseIdentifier)
    GTEST_SKIP() << "a dev build";
  const std::string id(configured_identifier());
  // With the setting already saved as on, these starts have no first-start decision to make, and
  // what happens to the entry comes from the check of the entry alone.
  settings::Settings on;
  on.start_with_windows = true;
  ASSERT_TRUE(settings::save_settings(core::platform::settings_dir(id), on));
  const std::string command =
      *autostart::autostart_command(std::filesystem::path(GLIMMERBOX_PROGRAM));

  ASSERT_TRUE(core::platform::write_run_value(id, command));
  const std::filesystem::path entry = core::platform::autostart_file_path(id);
  // Appends the switch-off to the entry as the program would write it, so the command still
  // matches and the switch is the one difference. The bytes are read back to prove later that the
  // file wasn't touched.
  glimmerbox_test::write_file(
      entry, glimmerbox_test::read_file(entry) + "X-GNOME-Autostart-enabled=false\n");
  const std::string switched_off = glimmerbox_test::read_file(entry);
  {
    // The block ends the program before the entry is compared and before the next start, which
    // would otherwise find a copy already running.
    Child program({"--autostart"});
    ASSERT_TRUE(program.read_until("server started")) << program.output();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0) << program.output();
  }
  EXPECT_EQ(glimmerbox_test::read_file(entry), switched_off);

  // Replaces the switched-off entry with one whose command names another path. The next start must
  // put back the command of the program under test.
  ASSERT_TRUE(core::platform::write_run_value(id, "\"/old/place/glimmerbox\" --autostart"));
  {
    Child program({"--autostart"});
    ASSERT_TRUE(program.read_until("server started")) << program.output();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0) << program.output();
  }
  EXPECT_EQ(core::platform::read_run_value(id),
            core::platform::RunValue{core::platform::RunValue::Present{command}});
}

// Quitting from the tray while a phone's upload is under way stops the server gracefully and
// ends the program with success; after a restart the upload goes on from the chunks received.
TEST_F(WindowProgramTest, QuitFromTheTrayDuringAnUploadLosesNoChunk) {
  // Lives outside the blocks below because the same paired phone talks to three servers in turn:
  // the development server, the first run and the run after the restart.
  glimmerbox_test::SimulatedPhone phone;
  {
    // The phone pairs through the development server, which keeps the pairing in the library.
    Child serve(
        {"--library", core::path_text(library_.root()), "--port", std::to_string(kServerPort)},
        GLIMMERBOX_GX_SERVE);
    // The server's first line with "{" says that it is up. line_starting moves past it, so the
    // next such line, after the pair command, is the pairing payload.
    ASSERT_TRUE(serve.line_starting("{")) << serve.output();
    serve.send("pair Upload phone\n");
    const auto payload = serve.line_starting("{");
    ASSERT_TRUE(payload) << serve.output();
    auto paired = phone.pair(*payload, glimmerbox_test::with<glimmerbox_test::PairOptions>(
                                           [](auto& o) { o.port = kServerPort; }));
    ASSERT_TRUE(paired && paired->http.status == 200);
    // The development server must be gone before the program starts, as both use the same port and
    // library.
    serve.send("quit\n");
    EXPECT_EQ(serve.wait(), 0) << serve.output();
  }

  // One full chunk and a short one: 8,388,608 bytes plus 1,000 make 8,389,608, so chunk 1 holds
  // just 1,000 bytes.
  static constexpr std::size_t kChunk = 8 * 1024 * 1024;
  std::string data(kChunk + 1000, 'x');
  // Marks the start of each 4096-byte block with its number, so neighbouring blocks differ. The
  // number wraps in a char: block 256 has the same mark as block 0.
  for (std::size_t i = 0; i < data.size(); i += 4096) {
    data[i] = static_cast<char>(i / 4096);
  }
  const std::string id = "3b8e6f20-1c5d-4a7e-9b02-6d4c8a1e5f37";
  const auto chunk = [&](std::size_t i) {
    // substr cuts at the end of the data, so the same expression serves the full chunk and the
    // last, shorter one.
    return phone.request("PUT", fmt::format("/v2/uploads/{}/chunks/{}", id, i),
                         std::string_view(data).substr(i * kChunk, kChunk),
                         glimmerbox_test::with<glimmerbox_test::RequestOptions>(
                             [](auto& o) { o.chunk_size = kChunk; }));
  };

  glimmerbox_test::TrayHostStandIn tray;
  {
    Child program({"--autostart"});
    ASSERT_TRUE(program.read_until("server started")) << program.output();
    // The chunk is acknowledged before Quit is clicked, so from here on the program answers for
    // keeping it. The upload is still open, with chunk 1 and the seal to come.
    auto first = chunk(0);
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->status(), 200) << first->body;
    const auto item = tray.wait_for_item();
    ASSERT_TRUE(item.has_value());
    const auto entries = tray.menu(*item);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(tray.click(*item, entries[1].first));
    EXPECT_EQ(program.wait(), 0) << program.output();
    EXPECT_NE(program.output().find("server stopped"), std::string::npos) << program.output();
  }

  // A new process, which can know chunk 0 from the library alone. The test sends chunk 1 and never
  // repeats chunk 0.
  Child again({"--autostart"});
  ASSERT_TRUE(again.read_until("server started")) << again.output();
  auto second = chunk(1);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->status(), 200) << second->body;
  // The seal names both chunks and the hash of the whole data, so it covers the chunk from before
  // the restart as well. Doubled braces are fmt's escape for single ones in the JSON.
  const std::string seal =
      fmt::format(R"({{"size":{},"chunk_size":{},"chunk_count":2,"sha256":"{}"}})", data.size(),
                  kChunk, core::hash::sha256_hex(data));
  auto sealed = phone.request("PUT", fmt::format("/v2/uploads/{}/seal", id), seal);
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(sealed->status(), 200) << sealed->body;
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(), 0) << again.output();
}

TEST_F(WindowProgramTest, WithoutADisplayItServesNothingAndFails) {
  env_.set("DISPLAY", nullptr);
  Child program({});
  // No signal is sent: the program has to give up by itself. wait() also collects all of its
  // output, so the missing "server started" holds for the whole run.
  EXPECT_NE(program.wait(), 0);
  EXPECT_NE(program.output().find("ERROR glimmerbox_desktop::host: couldn't open the display"),
            std::string::npos)
      << program.output();
  EXPECT_EQ(program.output().find("server started"), std::string::npos) << program.output();
}

TEST_F(WindowProgramTest, WithoutASessionBusItShowsItsWindowAndServes) {
  // An address where nothing listens makes connecting fail. With the variable merely unset, a
  // D-Bus library may look for the bus in its default place.
  env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/session-bus");
  Child program({});
  ASSERT_TRUE(program.read_until("server started")) << program.output();
  X11Windows x11;
  const auto window = x11.wait_for(program.pid(), "Glimmerbox");
  ASSERT_TRUE(window.has_value()) << program.output();
  EXPECT_TRUE(x11.wait_mapped(*window, true));
  EXPECT_TRUE(phone_api_answers());
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0) << program.output();
}

// The test host: the program with the test's update key and short timings, asking the test's
// update server, with a stand-in for the package installer.
class UpdatingProgramTest : public WindowProgramTest {
 protected:
  UpdatingProgramTest() {
    env_.set("SSL_CERT_FILE", server_.certificate_file().c_str());
    // The program fills in the two placeholders: on this platform at version 0.1.2 it asks for
    // /manifest/linux-x86_64/0.1.2, the path that publish() scripts.
    env_.set("GLIMMERBOX_UPDATE_URL",
             server_.url("/manifest/{{target}}/{{current_version}}").c_str());
    env_.set("GLIMMERBOX_TEST_UPDATE_KEY", key_.public_key_base64().c_str());
    // The first check at once, the next in an hour, a tick every 50 ms.
    env_.set("GLIMMERBOX_TEST_UPDATE_TIMING", "0,3600000,50");
  }

  // Offers version 0.1.3 with a signature over the exact package bytes. The manifest's path and
  // the tests' log lines hold the running version, 0.1.2, and must follow it when it changes.
  void publish(const glimmerbox_test::MinisignKey& signer) {
    const std::string package = "the package of 0.1.3";
    server_.script("/packages/glimmerbox_0.1.3.deb", glimmerbox_test::HttpsScript{.body = package});
    server_.script("/manifest/linux-x86_64/0.1.2",
                   glimmerbox_test::HttpsScript{
                       .body = fmt::format(
                           R"({{"version": "0.1.3", "platforms": {{"linux-x86_64": )"
                           R"({{"url": "{}", "signature": "{}"}}}}}})",
                           server_.url("/packages/glimmerbox_0.1.3.deb"), signer.sign(package))});
  }

  // Leaves the settings as version 0.1.1 would while installing `to`. Call it before the Child
  // starts: the start compares `to` with its own version, so 0.1.2 counts as installed and 0.1.3
  // as failed.
  void installing(std::string to, bool window_was_open) {
    settings::Settings saved;
    saved.installing_update = settings::InstallingUpdate{"0.1.1", std::move(to), window_was_open};
    ASSERT_TRUE(settings::save_settings(settings_folder_, saved));
  }

  // A folder that was never made counts as empty; is_empty would throw on it, hence the order.
  bool updates_folder_empty() {
    const auto folder = updates::updates_folder();
    return !std::filesystem::exists(folder) || std::filesystem::is_empty(folder);
  }

  glimmerbox_test::TestHttpsServer server_;
  glimmerbox_test::MinisignKey key_;
  // Stands in for the real pkexec and records its launches, so an empty list means that no install
  // was tried.
  glimmerbox_test::RecordingProgram pkexec_{"pkexec"};
  const std::filesystem::path settings_folder_ =
      core::platform::settings_dir(configured_identifier());
};

TEST_F(UpdatingProgramTest, APackageSignedWithAnotherKeyIsNeitherKeptNorInstalled) {
  if (configured_identifier() != kReleaseIdentifier)
    GTEST_SKIP() << "a dev build";
  // A fresh key signs the package while the child is given key_, so the signature is well formed
  // but belongs to another key.
  publish(glimmerbox_test::MinisignKey());
  Child program({"--autostart"}, GLIMMERBOX_TEST_HOST);
  ASSERT_TRUE(program.read_until(
      "WARN glimmerbox_desktop::updates: checking for updates failed: the download's signature "
      "doesn't match the built-in key"))
      << program.output();
  // Checked while the program still runs, so the refused package is gone already and not just
  // cleared at exit.
  EXPECT_TRUE(updates_folder_empty());
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0) << program.output();
  EXPECT_TRUE(pkexec_.launches().empty());
}

TEST_F(UpdatingProgramTest, AGoodPackageIsReadyAndNothingInstallsByItself) {
  if (configured_identifier() != kReleaseIdentifier)
    GTEST_SKIP() << "a dev build";
  publish(key_);
  Child program({"--autostart"}, GLIMMERBOX_TEST_HOST);
  ASSERT_TRUE(program.read_until("update downloaded and checked version=0.1.3"))
      << program.output();
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0) << program.output();
  // The package was ready a moment ago, so the folder being empty now shows that a download
  // doesn't outlive the run that made it.
  EXPECT_TRUE(updates_folder_empty());
  EXPECT_TRUE(pkexec_.launches().empty());
  EXPECT_EQ(server_.requests()[0].path, "/manifest/linux-x86_64/0.1.2");
}

TEST_F(UpdatingProgramTest, AStartAfterAnUpdateThatTookShowsTheWindowAsItWas) {
  for (const bool window_was_open : {true, false}) {
    SCOPED_TRACE(window_was_open ? "the window was open" : "the window was closed");
    // Written anew in each round, because the start before it has cleared the record.
    installing("0.1.2", window_was_open);
    Child program({"--autostart"}, GLIMMERBOX_TEST_HOST);
    ASSERT_TRUE(program.read_until("INFO glimmerbox_desktop::updates: updated from=0.1.1 to=0.1.2"))
        << program.output();
    X11Windows x11;
    const auto window = x11.wait_for(program.pid(), "Glimmerbox");
    ASSERT_TRUE(window.has_value()) << program.output();
    if (window_was_open) {
      EXPECT_TRUE(x11.wait_mapped(*window, true));
    } else {
      EXPECT_FALSE(x11.is_mapped(*window));
    }
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0) << program.output();
    // Read after the program has ended, so its last write is in. The record of the install must
    // have moved from installing_update to last_update.
    const auto after = settings::load_settings(settings_folder_);
    EXPECT_FALSE(after.installing_update.has_value());
    ASSERT_TRUE(after.last_update.has_value());
    EXPECT_EQ(after.last_update->to, "0.1.2");
  }
}

TEST_F(UpdatingProgramTest, AStartAfterAnUpdateThatDidntTakeFollowsAutostart) {
  // The window was open before the update, but 0.1.3 isn't the running 0.1.2, so that is
  // disregarded and --autostart keeps the window hidden.
  installing("0.1.3", true);
  Child program({"--autostart"}, GLIMMERBOX_TEST_HOST);
  ASSERT_TRUE(program.read_until(
      "WARN glimmerbox_desktop::updates: the update didn't install to=0.1.3 version=0.1.2"))
      << program.output();
  X11Windows x11;
  const auto window = x11.wait_for(program.pid(), "Glimmerbox");
  ASSERT_TRUE(window.has_value()) << program.output();
  EXPECT_FALSE(x11.is_mapped(*window));
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0) << program.output();
  // A failed install is cleared as well, so the next start doesn't report it again.
  EXPECT_FALSE(settings::load_settings(settings_folder_).installing_update.has_value());
}

}  // namespace
}  // namespace glimmerbox_desktop::host
