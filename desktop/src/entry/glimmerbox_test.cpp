// The program itself, run as a child process: the library chosen for the run, the second copy,
// and the stop signals. The program writes its log to standard output when its log folder can't
// be made, which is how these tests read what it does.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/src/base/fd.h"
#include "core/src/error.h"
#include "core/src/platform/files.h"
#include "desktop/src/app.h"
#include "desktop/src/server_host.h"
#include "desktop/src/settings.h"
#include "tests/support/env.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_library.h"

namespace glimmerbox_desktop::host {
namespace {

namespace core = glimmerbox_core;

// Only a guard against a program that hangs: no test waits this long when it works.
constexpr auto kHangGuard = std::chrono::seconds(30);

// The program as a child, with its standard output (the log) read line by line.
class Program {
 public:
  explicit Program(std::optional<std::string> library) {
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(out[1], STDERR_FILENO);
      if (library) {
        ::setenv("GLIMMERBOX_LIBRARY", library->c_str(), 1);
      } else {
        ::unsetenv("GLIMMERBOX_LIBRARY");
      }
      ::execl(GLIMMERBOX_PROGRAM, GLIMMERBOX_PROGRAM, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    out_.reset(out[0]);
  }
  ~Program() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Reads until a line holds `text`; false at the end of output (or past the guard).
  bool read_until(std::string_view text) {
    while (true) {
      if (const std::size_t at = output_.find(text, scanned_); at != std::string::npos) {
        scanned_ = at + text.size();
        return true;
      }
      if (!read_more()) {
        return false;
      }
    }
  }

  void signal(int number) { ::kill(pid_, number); }

  // Reads the rest of the output, then the exit status.
  int wait() {
    while (read_more()) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = status;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  [[nodiscard]] const std::string& output() const { return output_; }

 private:
  bool read_more() {
    pollfd fd{out_.get(), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(std::chrono::milliseconds(kHangGuard).count())) <= 0) {
      return false;
    }
    char buffer[4096];
    const ssize_t n = ::read(out_.get(), buffer, sizeof buffer);
    if (n <= 0) {
      return false;
    }
    output_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  core::UniqueFd out_;
  std::string output_;
  std::size_t scanned_ = 0;
  std::optional<int> status_;
};

class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest() {
    // A file where the log folder should be: the log goes to standard output.
    glimmerbox_test::write_file(core::platform::logs_dir(), "");
    // Plain lines, as the tests read them.
    env_.set("NO_COLOR", "1");
    // A session always has its runtime folder; the one-copy socket lies in it.
    std::filesystem::create_directories(std::getenv("XDG_RUNTIME_DIR"));
  }

  std::filesystem::path settings_path() const {
    return core::platform::settings_dir(configured_identifier()) / settings::kSettingsFileName;
  }

  glimmerbox_test::UserDirs dirs_;
  glimmerbox_test::ScopedEnv env_;
};

// The library chosen for the run is served on the phone port; a second start only tells the
// first to show its window; either stop signal stops the server gracefully and ends the
// program with success; nothing is saved in the settings.
TEST_F(ProgramTest, ServesTheChosenLibraryUntilAStopSignal) {
  for (const int stop_signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(stop_signal));
    glimmerbox_test::TestLibrary library;
    Program first(core::path_text(library.root()));
    ASSERT_TRUE(first.read_until(
        "INFO glimmerbox_desktop::host: GLIMMERBOX_LIBRARY: serving this library for this run "
        "only library="))
        << first.output();
    ASSERT_TRUE(first.read_until(
        fmt::format("INFO glimmerbox_desktop::host: server started library={} port={}",
                    core::path_text(library.root()), kServerPort)))
        << first.output();

    glimmerbox_test::HttpClient client(kServerPort);
    glimmerbox_test::HttpRequest request;
    request.target = "/v2/server";
    auto answer = client.send(request);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 200);
    client.close();

    Program second(core::path_text(library.root()));
    EXPECT_EQ(second.wait(), 0);
    EXPECT_NE(second.output().find("Glimmerbox is already running: showing its window"),
              std::string::npos)
        << second.output();
    EXPECT_EQ(second.output().find("server started"), std::string::npos) << second.output();

    first.signal(stop_signal);
    EXPECT_EQ(first.wait(), 0) << first.output();
    EXPECT_NE(first.output().find("server stopped library="), std::string::npos) << first.output();
    EXPECT_FALSE(std::filesystem::exists(settings_path()));
  }
}

// A chosen folder that isn't a library: the program runs on without serving, and the library
// saved in the settings is neither used nor written.
TEST_F(ProgramTest, AChosenFolderThatIsNoLibraryLeavesTheSavedOneAlone) {
  glimmerbox_test::TestLibrary saved;
  settings::Settings settings;
  settings.library = saved.root();
  ASSERT_TRUE(settings::save_settings(settings_path().parent_path(), settings));
  const std::string before = glimmerbox_test::read_file(settings_path());
  glimmerbox_test::TempDir plain;

  Program program(core::path_text(plain.path()));
  ASSERT_TRUE(program.read_until("GLIMMERBOX_LIBRARY: serving this library for this run only"))
      << program.output();
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0) << program.output();
  EXPECT_EQ(program.output().find("server started"), std::string::npos) << program.output();
  EXPECT_EQ(glimmerbox_test::read_file(settings_path()), before);
}

}  // namespace
}  // namespace glimmerbox_desktop::host
