/*
 * Runs the desktop program as a child process inside a private set of folders. A Household makes
 * the folders and builds the environment; Program forks, points the child's output at a file and
 * executes the binary with that environment alone. The child's end is collected in wait, which
 * running and the destructor also go through, so ended_ and status_ tell whether the pid is still
 * ours. file_gets polls a file for text that a running program may write later.
 */
#include "tests/e2e/program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace glimmerbox_e2e {

namespace {

constexpr std::string_view kIdentifier = "com.velmorrow.glimmerbox.desktop";
constexpr auto kStopWait = std::chrono::seconds(10);

// A file that doesn't exist yet reads as "", which lets file_gets start polling before the program
// has made it.
std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

Household::Household(std::filesystem::path root) : home(std::move(root)) {
  // Existing folders are left as they are, so a second Household on the same root finds the
  // earlier settings and log.
  for (const char* folder : {"config", "data", "state", "cache", "runtime"}) {
    std::filesystem::create_directories(home / folder);
  }
  // XDG_RUNTIME_DIR must be accessible to its owner only, whatever the umask gave the new folder.
  std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
}

std::filesystem::path Household::settings_file() const {
  return config() / kIdentifier / "settings.json";
}

std::filesystem::path Household::log_file() const {
  return state() / "Glimmerbox" / "logs" / "desktop.log";
}

std::vector<std::string> Household::environment() const {
  std::vector<std::string> out;
  // What the session gives every program: the display, the session bus, the accessibility
  // bus's activation, the path.
  for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "PATH", "GDK_BACKEND", "LANG"}) {
    // A variable unset here is left out rather than passed on empty.
    if (const char* value = std::getenv(name)) {
      out.push_back(std::string(name) + "=" + value);
    }
  }
  const std::string root = home.native();
  out.push_back("HOME=" + root);
  out.push_back("XDG_CONFIG_HOME=" + root + "/config");
  out.push_back("XDG_DATA_HOME=" + root + "/data");
  out.push_back("XDG_STATE_HOME=" + root + "/state");
  out.push_back("XDG_CACHE_HOME=" + root + "/cache");
  out.push_back("XDG_RUNTIME_DIR=" + root + "/runtime");
  // No relay, no update server, no system bus: nothing leaves the machine.
  out.push_back("GLIMMERBOX_RELAY=off");
  out.push_back("GLIMMERBOX_UPDATE_URL=https://127.0.0.1:9/");
  out.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + root + "/no-system-bus");
  out.push_back("NO_COLOR=1");
  return out;
}

Program::Program(const Household& household, std::vector<std::string> args,
                 std::filesystem::path output) {
  std::vector<std::string> env = household.environment();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Appending keeps the output of an earlier run in the same file. dup2 clears close-on-exec on
    // its copies, so just descriptors 0 to 2 carry over into the program.
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    std::vector<char*> argv{const_cast<char*>(GLIMMERBOX_PROGRAM)};
    for (std::string& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : env) {
      envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    ::execve(GLIMMERBOX_PROGRAM, argv.data(), envp.data());
    ::_exit(127);
  }
  // This catches a failed fork only; a failed execve shows later, as exit code 127 from wait.
  EXPECT_GT(pid_, 0) << "couldn't start the program";
}

Program::~Program() {
  // Once wait has reaped the child, the system may give its pid to another process, so no signal
  // may be sent.
  if (pid_ <= 0 || ended_) {
    return;
  }
  ::kill(pid_, SIGTERM);
  if (wait(kStopWait) < 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

int Program::wait(std::chrono::steady_clock::duration wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  // A stored end is returned at once: a child can be reaped only once.
  while (!ended_) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      ended_ = true;
      // Exit code 3 gives 3; death by SIGTERM (15) gives 128 + 15 = 143.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    // The deadline is tested after the poll, so a wait of zero still looks once, as running needs.
    if (std::chrono::steady_clock::now() >= until) {
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return status_;
}

void Program::signal(int number) const {
  ::kill(pid_, number);
}

bool Program::running() {
  return wait(std::chrono::seconds(0)) < 0;
}

bool file_gets(const std::filesystem::path& file, std::string_view text,
               std::chrono::steady_clock::duration wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (true) {
    // The whole file is read again each round, so text that arrived in two writes is still found.
    if (read_all(file).find(text) != std::string::npos) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace glimmerbox_e2e
