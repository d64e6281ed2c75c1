#include "core/src/platform/launch.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/src/base/try.h"

namespace glimmerbox_core::platform {

namespace {

// Where the program's search goes when PATH isn't set, as the C library's own search does.
constexpr std::string_view kDefaultSearchPath = "/bin:/usr/bin";

// Where closing descriptors one by one stops when the limit is unbounded or very high; only a
// kernel without close_range ever needs it.
constexpr rlim_t kHighestDescriptorTried = 65536;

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

[[noreturn]] void write_error_and_exit(int pipe, int error) {
  // Nothing can be done in the child if this write fails: the parent then sees a start.
  [[maybe_unused]] const ssize_t written = ::write(pipe, &error, sizeof error);
  ::_exit(127);
}

// Everything a forked process uses to start the program, made before the fork: between fork and
// exec a process of many threads may only make system calls.
struct Start {
  std::filesystem::path path;
  // The program's name and its arguments. `argv` points into these strings, which keep their
  // place when a Start is moved, since they live in the vector's own storage.
  std::vector<std::string> words;
  std::vector<char*> argv;
  sigset_t no_signals;
  // The highest descriptor number this process may hold, for closing them one by one where the
  // kernel can't close a range.
  int highest_descriptor = 0;
};

OsResult<Start> prepare_start(std::string_view program, std::span<const std::string> arguments) {
  Start start{GX_TRY(find_program(program)), {}, {}, {}};
  start.words.reserve(arguments.size() + 1);
  start.words.emplace_back(program);
  start.words.insert(start.words.end(), arguments.begin(), arguments.end());
  start.argv.reserve(start.words.size() + 1);
  for (std::string& word : start.words) {
    start.argv.push_back(word.data());
  }
  start.argv.push_back(nullptr);
  sigemptyset(&start.no_signals);
  rlimit limit{};
  const rlim_t most = ::getrlimit(RLIMIT_NOFILE, &limit) == 0
                          ? std::min(limit.rlim_cur, kHighestDescriptorTried)
                          : kHighestDescriptorTried;
  start.highest_descriptor = static_cast<int>(most) - 1;
  return start;
}

// Closes the descriptors from `first` to `last`, with system calls alone.
void close_descriptors(int first, int last, int highest) {
  if (first > last) {
    return;
  }
  if (::close_range(static_cast<unsigned>(first), static_cast<unsigned>(last), 0) == 0) {
    return;
  }
  for (int fd = first; fd <= std::min(last, highest); ++fd) {
    ::close(fd);
  }
}

// In the forked process: only the standard three descriptors go on to the program (and `report`,
// which closes itself on exec). Every descriptor of ours is opened close-on-exec, but a library's
// may not be, and one opened by another thread just as the fork happened may not be flagged yet:
// a started program that outlives this one must not keep its listening port or its files.
void close_inherited(int report, int highest) {
  constexpr int kFirst = 3;
  const int last = std::numeric_limits<int>::max();
  if (report < kFirst) {
    close_descriptors(kFirst, last, highest);
    return;
  }
  close_descriptors(kFirst, report - 1, highest);
  close_descriptors(report + 1, last, highest);
}

// In the forked process: the program starts with no signal blocked and SIGPIPE at its default,
// whatever this process's threads block or ignore for themselves. A failed exec is written to
// `report`; a successful one closes it.
[[noreturn]] void exec_started(const Start& start, int report, int channel = -1) {
  if (channel >= 0 && (::dup2(channel, STDIN_FILENO) < 0 || ::dup2(channel, STDOUT_FILENO) < 0)) {
    write_error_and_exit(report, errno);
  }
  ::signal(SIGPIPE, SIG_DFL);
  ::sigprocmask(SIG_SETMASK, &start.no_signals, nullptr);
  close_inherited(report, start.highest_descriptor);
  ::execv(start.path.c_str(), start.argv.data());
  write_error_and_exit(report, errno);
}

// The error a started process reported before its exec, once the pipe's write end is closed
// here; nothing when the exec went through.
std::optional<int> exec_failure(int report) {
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report, &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(report);
  if (got == static_cast<ssize_t>(sizeof error)) {
    return error;
  }
  return std::nullopt;
}

// A pipe for the exec's report, closed on exec.
OsResult<std::array<int, 2>> report_pipe(std::string_view program) {
  std::array<int, 2> report{};
  if (::pipe2(report.data(), O_CLOEXEC) != 0) {
    return std::unexpected(error_at(program, errno));
  }
  return report;
}

OsError failed_fork(std::string_view program, const std::array<int, 2>& report) {
  const int error = errno;
  ::close(report[0]);
  ::close(report[1]);
  return error_at(program, error);
}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's run-time hangs in a start that shares this process's memory, so the
// sanitized builds copy it.
constexpr bool kShareMemoryUntilExec = false;
#else
constexpr bool kShareMemoryUntilExec = true;
#endif

// In a process that shares this one's memory until its exec: a signal handler of this process
// must not run there, so each signal caught here goes back to its default before any is let in.
void reset_caught_signals() {
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction action {};
    if (::sigaction(signal, nullptr, &action) == 0 && action.sa_handler != SIG_DFL &&
        action.sa_handler != SIG_IGN) {
      action.sa_handler = SIG_DFL;
      action.sa_flags = 0;
      ::sigaction(signal, &action, nullptr);
    }
  }
}

}  // namespace

OsResult<void> launch_program(std::string_view program, std::span<const std::string> arguments) {
  const Start start = GX_TRY(prepare_start(program, arguments));
  const std::array<int, 2> report = GX_TRY(report_pipe(program));

  // Started through an intermediate process that ends at once: the program is then nobody's
  // child here (the system adopts and reaps it), so it never stays as a zombie however long it
  // runs, and this process waits only for the intermediate one. Both share this process's
  // memory until the program's exec (vfork), as a fork would copy its page tables while every
  // other thread here waits: tens of milliseconds in a large process, for each program opened.
  // Signals stay blocked meanwhile, so that no handler of ours runs in them.
  sigset_t all_signals;
  sigset_t kept_signals;
  sigfillset(&all_signals);
  ::pthread_sigmask(SIG_SETMASK, &all_signals, &kept_signals);
  const pid_t middle = kShareMemoryUntilExec ? ::vfork() : ::fork();
  if (middle == 0) {
    const pid_t started = kShareMemoryUntilExec ? ::vfork() : ::fork();
    if (started == 0) {
      reset_caught_signals();
      exec_started(start, report[1]);
    }
    if (started < 0) {
      write_error_and_exit(report[1], errno);
    }
    ::_exit(0);
  }
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &kept_signals, nullptr);
  if (middle < 0) {
    errno = fork_error;
    return std::unexpected(failed_fork(program, report));
  }

  ::close(report[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (const std::optional<int> error = exec_failure(report[0])) {
    return std::unexpected(error_at(program, *error));
  }
  return {};
}

OsResult<Child> start_child(std::string_view program, std::span<const std::string> arguments) {
  const Start start = GX_TRY(prepare_start(program, arguments));
  const std::array<int, 2> report = GX_TRY(report_pipe(program));
  const pid_t started = ::fork();
  if (started < 0) {
    return std::unexpected(failed_fork(program, report));
  }
  if (started == 0) {
    ::close(report[0]);
    exec_started(start, report[1]);
  }
  ::close(report[1]);
  if (const std::optional<int> error = exec_failure(report[0])) {
    int status = 0;
    while (::waitpid(started, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(error_at(program, *error));
  }
  return Child{started};
}

OsResult<ConnectedChild> start_connected_child(std::string_view program,
                                               std::span<const std::string> arguments) {
  const Start start = GX_TRY(prepare_start(program, arguments));
  std::array<int, 2> pair{};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()) != 0) {
    return std::unexpected(error_at(program, errno));
  }
  const auto close_pair = [&pair] {
    ::close(pair[0]);
    ::close(pair[1]);
  };
  auto report = report_pipe(program);
  if (!report) {
    close_pair();
    return std::unexpected(report.error());
  }
  const pid_t started = ::fork();
  if (started < 0) {
    const OsError error = failed_fork(program, *report);
    close_pair();
    return std::unexpected(error);
  }
  if (started == 0) {
    ::close((*report)[0]);
    exec_started(start, (*report)[1], pair[1]);
  }
  ::close((*report)[1]);
  ::close(pair[1]);
  if (const std::optional<int> error = exec_failure((*report)[0])) {
    ::close(pair[0]);
    int status = 0;
    while (::waitpid(started, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(error_at(program, *error));
  }
  return ConnectedChild{Child{started}, pair[0]};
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
