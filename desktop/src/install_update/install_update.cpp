/*
 * Installs an update package read from an input stream, after checking it against the SHA-256 and
 * version given as arguments. Control runs from run through install_package to check_and_install,
 * and the first failed step returns its message as the answer. The input is first copied into a
 * fresh folder closed to other users, and the later steps work on that copy alone. The copy is
 * hashed before dpkg-deb parses it, then its name and version are compared, and apt-get starts
 * last. The dpkg tools and apt-get all run through run_program, which reports an exit status and,
 * when asked, the captured output.
 */
#include "desktop/src/install_update/install_update.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/src/base/fd.h"
#include "core/src/base/try.h"
#include "core/src/hash.h"

// POSIX leaves the declaration of this variable to the program; run_program copies it for the
// child.
extern char** environ;

namespace glimmerbox_desktop::install_update {

namespace {

namespace fs = std::filesystem;
using Fd = glimmerbox_core::UniqueFd;

constexpr std::string_view kUsage = "usage: install-update SHA256 VERSION < package.deb";
constexpr std::string_view kPackageFile = "glimmerbox-update.deb";

std::string os_error(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Uppercase digits are refused because the digest is later compared as plain text.
bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A version as Debian writes one, and nothing a program could take for an option.
bool is_version_text(std::string_view text) {
  // The leading digit keeps out words such as "-1.0" or "--help". "1.2.3~rc1-1" passes, while
  // "1:2.0" fails because a colon isn't in the set.
  return !text.empty() && text.size() <= 64 && text.front() >= '0' && text.front() <= '9' &&
         text.find_first_not_of(
             "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.+~-") ==
             std::string_view::npos;
}

// The status is -1 until the child has been waited for, and the output stays empty when nothing
// was captured.
struct Ran {
  int status = -1;
  std::string output;
};

// Runs the program without a shell, its input from /dev/null; its standard output is captured
// when `capture`, else sent to this process's standard error, so that what apt-get prints never
// mixes with the helper's own answer.
std::expected<Ran, std::string> run_program(
    const fs::path& program, const std::vector<std::string>& arguments, bool capture,
    const std::vector<std::string>& extra_environment = {}) {
  // Without capture no pipe is made, and both ends keep -1, the value of no open descriptor.
  std::array<int, 2> pipe{-1, -1};
  if (capture && ::pipe2(pipe.data(), O_CLOEXEC) != 0) {
    return std::unexpected(fmt::format("couldn't run {}: {}", program.native(), os_error(errno)));
  }
  Fd read_end(pipe[0]);
  Fd write_end(pipe[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The helper's own standard input carries the package, so a child must not inherit it and
  // consume bytes or wait on it.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (capture) {
    // The duplicate on standard output survives the exec, while O_CLOEXEC closes the pipe's
    // original descriptors in the child.
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  }
  std::vector<std::string> words{program.native()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  // The pointers refer to the strings' own storage, so the word list must be complete before the
  // first is taken: growing it afterwards could move the strings. The same holds for the
  // environment below.
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    environment.emplace_back(*entry);
  }
  environment.insert(environment.end(), extra_environment.begin(), extra_environment.end());
  std::vector<char*> envp;
  for (std::string& entry : environment) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  pid_t child = -1;
  const int spawned =
      ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno.
  if (spawned != 0) {
    return std::unexpected(fmt::format("couldn't run {}: {}", program.native(), os_error(spawned)));
  }
  // While this process holds a write end, the read loop below would never see the end of the
  // output.
  write_end.reset();
  Ran ran;
  if (capture) {
    char buffer[4096];
    while (true) {
      const ssize_t got = ::read(read_end.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0) {
        break;
      }
      // Past the limit the output is still read but dropped, so that a talkative child doesn't
      // block on a full pipe. The size is tested before appending, so the text can reach 65535 +
      // 4096 = 69631 bytes.
      if (ran.output.size() < 65536) {
        ran.output.append(buffer, static_cast<std::size_t>(got));
      }
    }
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      return std::unexpected(
          fmt::format("couldn't wait for {}: {}", program.native(), os_error(errno)));
    }
  }
  // A child killed by a signal gets a nonzero status as a shell would give it: signal 9 becomes
  // 137.
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ran;
}

// Puts the option ahead of the command and its operands; without an admin folder the arguments
// come back unchanged and dpkg uses its default database.
std::vector<std::string> with_admin_dir(const Places& places, std::vector<std::string> arguments) {
  if (places.admin_dir) {
    arguments.insert(arguments.begin(), "--admindir=" + places.admin_dir->native());
  }
  return arguments;
}

// The folder, empty, owned by this process's user and closed to everyone else: nobody but root
// can put or change a file in it while the helper checks and installs.
std::expected<void, std::string> fresh_private_folder(const fs::path& folder) {
  std::error_code error;
  // A folder that doesn't exist counts as success here, and a symbolic link is removed itself, not
  // what it points to.
  fs::remove_all(folder, error);
  if (error) {
    return std::unexpected(fmt::format("couldn't empty {}: {}", folder.native(), error.message()));
  }
  fs::create_directories(folder.parent_path(), error);
  if (error) {
    return std::unexpected(
        fmt::format("couldn't make {}: {}", folder.parent_path().native(), error.message()));
  }
  // Unlike create_directories, mkdir fails if anything already has this name, so a folder made by
  // someone else in between isn't adopted. The mode applies from the moment the folder exists.
  if (::mkdir(folder.c_str(), 0700) != 0) {
    return std::unexpected(fmt::format("couldn't make {}: {}", folder.native(), os_error(errno)));
  }
  struct stat info {};
  // lstat looks at the entry itself, so a symbolic link fails the directory test. The mask covers
  // group and others: mode 0750 leaves 0050 and is refused.
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & 0077) != 0) {
    return std::unexpected(fmt::format("{} isn't a private folder", folder.native()));
  }
  return {};
}

// Copies the input to a new file; the input must end within kMaxPackageBytes.
std::expected<void, std::string> copy_input(int input, const fs::path& file) {
  // O_EXCL makes the open fail if the name exists, so the bytes always go into a new file.
  Fd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) {
    return std::unexpected(fmt::format("couldn't make {}: {}", file.native(), os_error(errno)));
  }
  std::vector<char> buffer(1024 * 1024);
  std::uint64_t total = 0;
  while (true) {
    const ssize_t got = ::read(input, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return std::unexpected(fmt::format("couldn't read the package: {}", os_error(errno)));
    }
    if (got == 0) {
      break;
    }
    total += static_cast<std::uint64_t>(got);
    // Tested before writing, so the copy never grows past the limit; an input of exactly
    // kMaxPackageBytes is accepted.
    if (total > kMaxPackageBytes) {
      return std::unexpected(std::string("the package is larger than 256 MiB"));
    }
    // A write may take only part of the buffer; the loop goes on from the first byte not yet
    // written.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put =
          ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) {
        continue;
      }
      if (put < 0) {
        return std::unexpected(
            fmt::format("couldn't write {}: {}", file.native(), os_error(errno)));
      }
      done += put;
    }
  }
  if (::fsync(out.get()) != 0) {
    return std::unexpected(fmt::format("couldn't write {}: {}", file.native(), os_error(errno)));
  }
  return {};
}

// Without a newline, find gives npos and the whole text is returned.
std::string first_line(std::string_view text) {
  const std::size_t end = text.find('\n');
  return std::string(text.substr(0, end));
}

std::expected<void, std::string> check_and_install(const Places& places, std::string_view sha256,
                                                   std::string_view version, int input,
                                                   const fs::path& copy) {
  if (auto copied = copy_input(input, copy); !copied) {
    return copied;
  }
  // The copy is checked where nobody else can change it, and it is this copy that installs.
  const auto digest = glimmerbox_core::hash::sha256_file_hex(copy);
  // The result has two layers, and both must hold a value before the digest can be compared.
  if (!digest || !*digest) {
    return std::unexpected(fmt::format("couldn't read {}", copy.native()));
  }
  if (**digest != sha256) {
    return std::unexpected(std::string("the package isn't the one whose signature was checked"));
  }
  // dpkg-deb itself expands the escaped newlines, giving one field per line. For "pkg\n1.2.3\n"
  // the newline is at 3, so the name is "pkg" and the version "1.2.3".
  const Ran fields = GX_TRY(run_program(
      places.dpkg_deb, {"--showformat=${Package}\\n${Version}\\n", "--show", copy.native()}, true));
  if (fields.status != 0) {
    return std::unexpected(std::string("the file isn't a Debian package"));
  }
  const std::size_t newline = fields.output.find('\n');
  const std::string name = fields.output.substr(0, newline);
  const std::string packaged =
      newline == std::string::npos ? std::string() : first_line(fields.output.substr(newline + 1));
  if (name != kPackageName) {
    return std::unexpected(fmt::format("the package isn't Glimmerbox's: it is named \"{}\"", name));
  }
  if (packaged != version) {
    return std::unexpected(fmt::format("the package holds version {}, not the {} that was offered",
                                       packaged, version));
  }
  const Ran installed =
      GX_TRY(run_program(places.dpkg_query,
                         with_admin_dir(places, {"--showformat=${Status}|${Version}", "--show",
                                                 std::string(kPackageName)}),
                         true));
  // A nonzero status, as for a package dpkg doesn't know, skips the version comparison, so a first
  // install goes ahead.
  if (installed.status == 0) {
    const std::string line = first_line(installed.output);
    const std::size_t bar = line.find('|');
    const std::string status = line.substr(0, bar);
    const std::string old = bar == std::string::npos ? std::string() : line.substr(bar + 1);
    // "install ok installed|1.2.0" splits at 20 and passes. The leading space in the suffix keeps
    // out "not-installed", and a removed package with only its configuration left ends in
    // "config-files", so neither blocks an older version.
    if (status.ends_with(" installed") && !old.empty()) {
      const Ran newer = GX_TRY(run_program(
          places.dpkg, with_admin_dir(places, {"--compare-versions", packaged, "gt", old}), true));
      // dpkg exits with 0 only when the relation holds, so an equal version is refused too. Its
      // ordering compares numbers: 1.10.0 is above 1.9.0.
      if (newer.status != 0) {
        return std::unexpected(fmt::format(
            "the package's version {} isn't above the installed version {}", packaged, old));
      }
    }
  }
  // With no input to answer from, package scripts must not ask questions, hence the noninteractive
  // frontend.
  const Ran apt = GX_TRY(run_program(places.apt_get, {"install", "--yes", copy.native()}, false,
                                     {"DEBIAN_FRONTEND=noninteractive"}));
  if (apt.status != 0) {
    return std::unexpected(fmt::format("apt-get install ended with status {}", apt.status));
  }
  return {};
}

}  // namespace

// Both texts are checked before anything on disk is touched. Once the folder is made, it is
// removed after success and failure alike.
std::expected<void, std::string> install_package(const Places& places, std::string_view sha256,
                                                 std::string_view version, int input) {
  if (!is_sha256_hex(sha256)) {
    return std::unexpected(std::string("the package's SHA-256 isn't 64 lowercase hex digits"));
  }
  if (!is_version_text(version)) {
    return std::unexpected(std::string("the offered version isn't a version"));
  }
  if (auto made = fresh_private_folder(places.folder); !made) {
    return made;
  }
  auto outcome = check_and_install(places, sha256, version, input, places.folder / kPackageFile);
  // Nothing of the helper stays behind: its folder goes, and the one above it when empty, so
  // that removing the package leaves nothing.
  std::error_code ignored;
  // Errors here are dropped so that they can't replace the outcome. The second call deletes only
  // an empty directory, so a parent with other content stays.
  fs::remove_all(places.folder, ignored);
  fs::remove(places.folder.parent_path(), ignored);
  return outcome;
}

// Returns 0 when installed, 1 when refused or failed and 2 for a wrong argument count, with one
// matching line of text on the output.
int run(const Places& places, std::span<const std::string> arguments, int input, int output) {
  std::string line;
  int status = 0;
  if (arguments.size() != 2) {
    line = std::string(kUsage);
    status = 2;
  } else if (auto installed = install_package(places, arguments[0], arguments[1], input);
             !installed) {
    line = installed.error();
    status = 1;
  } else {
    line = std::string(kInstalled);
  }
  line += '\n';
  // The desktop reads this line; nothing more can be done when it can't be written.
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t put = ::write(output, line.data() + done, line.size() - done);
    if (put <= 0) {
      break;
    }
    done += static_cast<std::size_t>(put);
  }
  return status;
}

}  // namespace glimmerbox_desktop::install_update
