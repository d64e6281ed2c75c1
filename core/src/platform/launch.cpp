#include "core/src/platform/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/src/base/try.h"

namespace glimmerbox_core::platform {

namespace {

// Where the program's search goes when PATH isn't set, as the C library's own search does.
constexpr std::string_view kDefaultSearchPath = "/bin:/usr/bin";

OsError error_at(std::string_view program, int error) {
  return OsError{std::filesystem::path(program), std::error_code(error, std::generic_category())};
}

bool is_executable_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// The file that runs for `program`: the first executable one on PATH (an empty entry is the
// current folder), or the name itself when it holds a '/'. The search is made here rather than
// in the started process, which may do nothing but start the program once it is forked.
OsResult<std::filesystem::path> find_program(std::string_view program) {
  if (program.empty()) {
    return std::unexpected(error_at(program, ENOENT));
  }
  if (program.find('/') != std::string_view::npos) {
    return std::filesystem::path(program);
  }
  const char* variable = std::getenv("PATH");
  std::string_view search = variable != nullptr ? std::string_view(variable) : kDefaultSearchPath;
  while (true) {
    const std::size_t end = search.find(':');
    const std::string_view entry = search.substr(0, end);
    const std::filesystem::path candidate =
        std::filesystem::path(entry.empty() ? "." : entry) / program;
    if (is_executable_file(candidate)) {
      return candidate;
    }
    if (end == std::string_view::npos) {
      break;
    }
    search.remove_prefix(end + 1);
  }
  return std::unexpected(error_at(program, ENOENT));
}

void write_error_and_exit(int pipe, int error) {
  // Nothing can be done in the child if this write fails: the parent then sees a start.
  [[maybe_unused]] const ssize_t written = ::write(pipe, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

OsResult<void> launch_program(std::string_view program, std::span<const std::string> arguments) {
  const std::filesystem::path path = GX_TRY(find_program(program));

  // Everything the forked processes use is made before the fork: between fork and exec a
  // process of many threads may only make system calls.
  const std::string name(program);
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);

  // The program starts with no signal blocked and SIGPIPE at its default, whatever this
  // process's threads block or ignore for themselves.
  sigset_t no_signals;
  sigemptyset(&no_signals);

  // The grandchild reports a failed exec through this pipe; a successful exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    return std::unexpected(error_at(program, errno));
  }

  // Started through an intermediate process that ends at once: the program is then nobody's
  // child here (the system adopts and reaps it), so it never stays as a zombie however long it
  // runs, and this process waits only for the intermediate one.
  const pid_t middle = ::fork();
  if (middle < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(error_at(program, error));
  }
  if (middle == 0) {
    ::close(report[0]);
    const pid_t started = ::fork();
    if (started < 0) {
      write_error_and_exit(report[1], errno);
    }
    if (started == 0) {
      ::signal(SIGPIPE, SIG_DFL);
      ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
      ::execv(path.c_str(), argv.data());
      write_error_and_exit(report[1], errno);
    }
    ::_exit(0);
  }

  ::close(report[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) {
    return std::unexpected(error_at(program, error));
  }
  return {};
}

OsResult<Child> start_child(std::string_view program, std::span<const std::string> arguments) {
  const std::filesystem::path path = GX_TRY(find_program(program));
  const std::string name(program);
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    return std::unexpected(error_at(program, errno));
  }
  const pid_t started = ::fork();
  if (started < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(error_at(program, error));
  }
  if (started == 0) {
    ::close(report[0]);
    ::signal(SIGPIPE, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
    ::execv(path.c_str(), argv.data());
    write_error_and_exit(report[1], errno);
  }
  ::close(report[1]);
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) {
    int status = 0;
    while (::waitpid(started, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(error_at(program, error));
  }
  return Child{started};
}

OsResult<int> wait_for_child(Child child) {
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return std::unexpected(error_at(std::to_string(child.pid), errno));
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

OsError replace_process(const std::filesystem::path& path, std::span<const std::string> argv) {
  std::vector<char*> list;
  list.reserve(argv.size() + 1);
  for (const std::string& argument : argv) {
    list.push_back(const_cast<char*>(argument.c_str()));
  }
  list.push_back(nullptr);
  ::execv(path.c_str(), list.data());
  return OsError{path, std::error_code(errno, std::generic_category())};
}

}  // namespace glimmerbox_core::platform
