// The program itself, run as a child process: the library chosen for the run, the second copy,
// and the stop signals. The program writes its log to standard output when its log folder can't
// be made, which is how these tests read what it does.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/src/base/fd.h"
#include "core/src/error.h"
#include "core/src/layout.h"
#include "core/src/platform/files.h"
#include "core/src/server/http/server.h"
#include "core/src/sqlite.h"
#include "desktop/src/app.h"
#include "desktop/src/logging.h"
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

// A plain TCP socket on 127.0.0.1:port, or an invalid one.
core::UniqueFd connect_to(std::uint16_t port) {
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return core::UniqueFd();
  }
  return fd;
}

// Every file of a folder with its bytes.
std::map<std::filesystem::path, std::string> snapshot(const std::filesystem::path& root) {
  std::map<std::filesystem::path, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    files[entry.path()] = entry.is_regular_file() ? glimmerbox_test::read_file(entry.path()) : "";
  }
  return files;
}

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
    // The program starts the image library itself, so its workers can make previews.
    EXPECT_EQ(first.output().find("the image decoders didn't start"), std::string::npos)
        << first.output();
    // A release build's first start records its login decision; the library stays unsaved.
    const settings::Settings after = settings::load_settings(settings_path().parent_path());
    EXPECT_EQ(after.library, std::nullopt);
    EXPECT_EQ(after.location, std::nullopt);
  }
}

// A chosen folder that isn't a library: the program runs on without serving, and the library
// saved in the settings is neither used nor written.
TEST_F(ProgramTest, AChosenFolderThatIsNoLibraryLeavesTheSavedOneAlone) {
  glimmerbox_test::TestLibrary saved;
  settings::Settings settings;
  settings.library = saved.root();
  ASSERT_TRUE(settings::save_settings(settings_path().parent_path(), settings));
  glimmerbox_test::TempDir plain;

  Program program(core::path_text(plain.path()));
  ASSERT_TRUE(program.read_until("GLIMMERBOX_LIBRARY: serving this library for this run only"))
      << program.output();
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0) << program.output();
  EXPECT_EQ(program.output().find("server started"), std::string::npos) << program.output();
  // A release build's first start records its login decision; the saved library stays.
  settings::Settings after = settings::load_settings(settings_path().parent_path());
  after.start_with_windows = settings.start_with_windows;
  EXPECT_EQ(after, settings);
}

// A phone connection that stalls mid-request doesn't hold up the stop past the server's deadline.
TEST_F(ProgramTest, AStalledPhoneDoesntHoldUpTheStop) {
  glimmerbox_test::TestLibrary library;
  Program program(core::path_text(library.root()));
  ASSERT_TRUE(program.read_until("server started")) << program.output();
  core::UniqueFd stalled = connect_to(kServerPort);
  ASSERT_TRUE(stalled.valid()) << std::strerror(errno);
  constexpr std::string_view kHalf =
      "POST /v2/server HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\nabc";
  ASSERT_EQ(::write(stalled.get(), kHalf.data(), kHalf.size()), static_cast<ssize_t>(kHalf.size()));

  const auto asked = std::chrono::steady_clock::now();
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0) << program.output();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, core::server::http::kShutdownDeadline);
  EXPECT_NE(program.output().find("server stopped library="), std::string::npos)
      << program.output();
}

// Another program on the phone port: the library is never opened (not a byte of its folder
// changes), the program says what to do, and runs on without serving.
TEST_F(ProgramTest, ATakenPhonePortLeavesTheLibraryAlone) {
  glimmerbox_test::TestLibrary library;
  {
    ServerHostOptions free;
    free.port = 0;
    ASSERT_TRUE(start_server(library.root(), false, free));
  }
  // An upload whose check was cut short: a start that opened the store would take it up again.
  const auto index = core::layout::index_path(library.layout());
  {
    auto conn = core::sqlite::Connection::open(index, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(
        conn->execute("INSERT INTO uploads (upload_id, device_id, chunk_size, state, seal_size, "
                      "seal_chunk_count, seal_sha256, created_at, updated_at) VALUES ('cut-short', "
                      "'0f6d1a54-9f4e-4d36-8c5e-2f1b8c2a7d10', 5, 'verifying', 5, 1, '" +
                      std::string(64, 'a') + "', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')"));
  }
  const auto before = snapshot(library.root());
  ASSERT_FALSE(std::filesystem::exists(index.string() + "-wal"));

  core::UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int reuse = 1;
  ASSERT_EQ(::setsockopt(holder.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kServerPort);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
      << std::strerror(errno);
  ASSERT_EQ(::listen(holder.get(), 1), 0);

  Program program(core::path_text(library.root()));
  ASSERT_TRUE(program.read_until(fmt::format(
      "Port {} is already in use (Address already in use). Is gx-serve (or another copy of this "
      "app) still running? Stop it, then press Retry.",
      kServerPort)))
      << program.output();
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0) << program.output();
  EXPECT_EQ(program.output().find("server started"), std::string::npos) << program.output();
  EXPECT_EQ(snapshot(library.root()), before);
  {
    auto conn = core::sqlite::Connection::open(index, SQLITE_OPEN_READONLY);
    ASSERT_TRUE(conn);
    auto row = conn->prepare("SELECT state FROM uploads WHERE upload_id = 'cut-short'");
    ASSERT_TRUE(row && row->step().value_or(false));
    EXPECT_EQ(row->column_text(0), "verifying");
  }
  // A release build's first start records its login decision; the library stays unsaved.
  const settings::Settings after = settings::load_settings(settings_path().parent_path());
  EXPECT_EQ(after.library, std::nullopt);
  EXPECT_EQ(after.location, std::nullopt);
}

// Waits until the file holds `text` (false past the guard).
bool file_holds(const std::filesystem::path& file, std::string_view text) {
  const auto guard = std::chrono::steady_clock::now() + kHangGuard;
  while (std::chrono::steady_clock::now() < guard) {
    if (std::filesystem::exists(file) &&
        glimmerbox_test::read_file(file).find(text) != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A second start while the first runs, with the shared log grown past the limit: the second only
// asks the first to show itself and moves nothing; the first goes on serving and writing to the
// same file.
TEST_F(ProgramTest, ASecondStartLeavesTheRunningCopysLogWhereItIs) {
  const std::filesystem::path logs = core::platform::logs_dir();
  std::filesystem::remove(logs);
  std::filesystem::create_directories(logs);
  const std::filesystem::path log = logs / kLogFileName;
  glimmerbox_test::TestLibrary library;
  Program first(core::path_text(library.root()));
  ASSERT_TRUE(file_holds(log, "server started")) << glimmerbox_test::read_file(log);
  {
    std::ofstream grow(log, std::ios::app | std::ios::binary);
    grow << std::string(kLogRotationBytes, 'x') << '\n';
  }

  Program second(core::path_text(library.root()));
  EXPECT_EQ(second.wait(), 0) << second.output();
  const std::string shared = glimmerbox_test::read_file(log);
  const std::string_view kShown = "Glimmerbox is already running: showing its window";
  const std::size_t shown = shared.find(kShown);
  ASSERT_NE(shown, std::string::npos);
  EXPECT_EQ(shared.find(kShown, shown + 1), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(logs / kOldLogFileName));

  glimmerbox_test::HttpClient client(kServerPort);
  glimmerbox_test::HttpRequest request;
  request.target = "/v2/server";
  auto answer = client.send(request);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 200);
  client.close();

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
  EXPECT_NE(glimmerbox_test::read_file(log).find("server stopped library=", shown),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(logs / kOldLogFileName));
}

}  // namespace
}  // namespace glimmerbox_desktop::host
