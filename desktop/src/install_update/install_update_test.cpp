/*
 * Runs the helper's run() from end to end on real packages built with dpkg-deb, while a made-up
 * dpkg database and a shell script take the place of the system's database and apt-get. The
 * package goes in at one end of a socket pair and the answer comes back over the same pair, so
 * each run yields an exit status and one line. A refusal is also checked by what it leaves behind:
 * no recorded apt-get arguments and no update folder. The refusals therefore come before the first
 * accepted package, whose record stays in the temporary folder.
 */
#include "desktop/src/install_update/install_update.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "core/src/hash.h"
#include "tests/support/temp_dir.h"

namespace glimmerbox_desktop::install_update {
namespace {

namespace fs = std::filesystem;
using glimmerbox_test::read_file;
using glimmerbox_test::TempDir;
using glimmerbox_test::write_file;

// A Debian package built with dpkg-deb, as small as one can be.
std::string build_package(const TempDir& dir, std::string_view name, std::string_view version) {
  // Name and version are both in the folder's name, so several packages can be built in one
  // TempDir: glimmerbox-0.1.3 stands beside glimmerbox-0.1.4.
  const fs::path root = dir / fmt::format("{}-{}", name, version);
  fs::create_directories(root / "DEBIAN");
  fs::create_directories(root / "usr/share/doc" / name);
  write_file(root / "usr/share/doc" / name / "README", "a package of the helper's test\n");
  write_file(root / "DEBIAN/control",
             fmt::format("Package: {}\nVersion: {}\nArchitecture: all\n"
                         "Maintainer: Test <test@example.org>\nDescription: a test package\n",
                         name, version));
  const fs::path deb = dir / fmt::format("{}_{}.deb", name, version);
  const std::string command = fmt::format(
      "dpkg-deb --root-owner-group --build '{}' '{}' >/dev/null", root.native(), deb.native());
  // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return read_file(deb);
}

// dpkg's database with glimmerbox 0.1.2 installed.
void installed_database(const fs::path& admin) {
  fs::create_directories(admin / "info");
  fs::create_directories(admin / "updates");
  write_file(admin / "available", "");
  // "install ok installed" is what makes dpkg count the version as present, and the blank line
  // ends the record. The cases are built around 0.1.2: 0.1.1 is below it, 0.1.2 equal and 0.1.3
  // above.
  write_file(admin / "status",
             "Package: glimmerbox\nStatus: install ok installed\nVersion: 0.1.2\n"
             "Architecture: amd64\nMaintainer: Test <test@example.org>\n"
             "Description: the installed program\n\n");
}

// An apt-get that records its arguments, the file it was given and that file's folder.
void stand_in_apt_get(const TempDir& dir) {
  const fs::path program = dir / "apt-get";
  // The empty loop leaves `last` at the final argument, the package's path, whatever options come
  // before it. The script copies the package and notes its folder's owner and mode while it runs,
  // because the helper's folder is gone once run returns.
  write_file(program, fmt::format("#!/bin/sh\n"
                                  "printf '%s\\n' \"$@\" > '{0}/apt-arguments'\n"
                                  "for last in \"$@\"; do :; done\n"
                                  "cp \"$last\" '{0}/apt-installed.deb'\n"
                                  "stat -c '%u %a' \"$(dirname \"$last\")\" > '{0}/apt-folder'\n",
                                  dir.path().native()));
  // The script needs its execute bit, or the helper couldn't start it.
  fs::permissions(program, fs::perms::owner_all);
}

struct Outcome {
  int status;
  std::string line;
};

// Runs the helper with the bytes on a socket, as pkexec hands them on, fed from another thread.
Outcome run_helper(const Places& places, std::vector<std::string> arguments, std::string bytes) {
  int pair[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // Sending needs a thread of its own: a package larger than the socket's buffer would block here
  // before run had begun to read. The shutdown after the loop gives run the end of input that it
  // reads up to.
  std::thread feeder([&] {
    for (std::size_t done = 0; done < bytes.size();) {
      // send may take only part of the bytes, so `done` moves on by what it took. MSG_NOSIGNAL
      // makes a closed peer an error instead of a SIGPIPE that would end the test program.
      const ssize_t put = ::send(pair[1], bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (put <= 0) {
        break;
      }
      done += static_cast<std::size_t>(put);
    }
    ::shutdown(pair[1], SHUT_WR);
  });
  // A socket works both ways, so one descriptor serves as input and output, and the answer arrives
  // at pair[1].
  const int status = run(places, arguments, pair[0], pair[0]);
  // The feeder uses `bytes` and `pair` by reference, so it has to end before they go and before
  // the sockets are closed.
  feeder.join();
  std::string line;
  char c = 0;
  // run has returned, so its line is already waiting. pair[0] is still open, and without
  // MSG_DONTWAIT a missing line would hang the test instead of giving an empty one.
  while (::recv(pair[1], &c, 1, MSG_DONTWAIT) == 1 && c != '\n') {
    line += c;
  }
  ::close(pair[0]);
  ::close(pair[1]);
  return {status, line};
}

TEST(InstallUpdate, InstallsOnlyTheVerifiedPackageOfANewerGlimmerbox) {
  // The root-only folder is root's only when the helper runs as root, as pkexec runs it.
  ASSERT_EQ(::geteuid(), 0u) << "the update helper's test runs as root";
  TempDir dir;
  installed_database(dir / "dpkg");
  stand_in_apt_get(dir);
  Places places;
  // Neither `cache` nor `updates` exists beforehand, and the accepted install is expected to leave
  // neither behind.
  places.folder = dir / "cache/updates";
  places.apt_get = dir / "apt-get";
  places.admin_dir = dir / "dpkg";

  const std::string good = build_package(dir, "glimmerbox", "0.1.3");
  const std::string good_sha = glimmerbox_core::hash::sha256_hex(good);
  // A sound package, newer than the installed one: sent with the hash of `good`, only its bytes
  // give it away. Sent with its own hash, it is refused for holding 0.1.4 when 0.1.3 was offered.
  const std::string swapped = build_package(dir, "glimmerbox", "0.1.4");
  const std::string other = build_package(dir, "othertool", "0.1.3");
  const std::string older = build_package(dir, "glimmerbox", "0.1.1");
  const std::string same = build_package(dir, "glimmerbox", "0.1.2");
  const std::string truncated = good.substr(0, good.size() / 2);
  const auto sha = [](const std::string& bytes) {
    return glimmerbox_core::hash::sha256_hex(bytes);
  };

  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::string bytes;
    int status;
    std::string line;
  };
  // Where a later check is meant to refuse the package, the hash is taken from the very bytes
  // sent, so that the hash check lets them by. The upper-case hash swaps two digits for "AB" and
  // keeps 62, so its length is still 64 and only the case of the letters is wrong.
  const std::vector<Case> cases = {
      {"a package swapped after its hash was taken",
       {good_sha, "0.1.3"},
       swapped,
       1,
       "the package isn't the one whose signature was checked"},
      {"a truncated package",
       {good_sha, "0.1.3"},
       truncated,
       1,
       "the package isn't the one whose signature was checked"},
      {"truncated bytes hashed as they are",
       {sha(truncated), "0.1.3"},
       truncated,
       1,
       "the file isn't a Debian package"},
      {"another package's name",
       {sha(other), "0.1.3"},
       other,
       1,
       "the package isn't Glimmerbox's: it is named \"othertool\""},
      {"an older version",
       {sha(older), "0.1.1"},
       older,
       1,
       "the package's version 0.1.1 isn't above the installed version 0.1.2"},
      {"the installed version again",
       {sha(same), "0.1.2"},
       same,
       1,
       "the package's version 0.1.2 isn't above the installed version 0.1.2"},
      {"another version than offered",
       {sha(swapped), "0.1.3"},
       swapped,
       1,
       "the package holds version 0.1.4, not the 0.1.3 that was offered"},
      {"a hash in upper case",
       {"AB" + good_sha.substr(2), "0.1.3"},
       good,
       1,
       "the package's SHA-256 isn't 64 lowercase hex digits"},
      {"a version that could pass as an option",
       {good_sha, "--force"},
       good,
       1,
       "the offered version isn't a version"},
      {"no version", {good_sha}, good, 2, "usage: install-update SHA256 VERSION < package.deb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = run_helper(places, c.arguments, c.bytes);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.line, c.line);
    // The cases share one folder, so a record left by one of them would fail the later ones too.
    EXPECT_FALSE(fs::exists(dir / "apt-arguments"));
    EXPECT_FALSE(fs::exists(places.folder));
  }

  // The good package: apt-get installs the copy in root's own folder, which goes afterwards.
  const Outcome outcome = run_helper(places, {good_sha, "0.1.3"}, good);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.line, kInstalled);
  const std::string copy = (places.folder / "glimmerbox-update.deb").native();
  EXPECT_EQ(read_file(dir / "apt-arguments"), fmt::format("install\n--yes\n{}\n", copy));
  EXPECT_EQ(read_file(dir / "apt-installed.deb"), good);
  // User 0 and mode 0700, as they were while apt-get ran.
  EXPECT_EQ(read_file(dir / "apt-folder"), "0 700\n");
  EXPECT_FALSE(fs::exists(places.folder.parent_path()));

  // Not installed at all: any version of Glimmerbox's package goes in.
  fs::remove_all(dir / "dpkg");
  installed_database(dir / "dpkg");
  // With an empty status file no version is installed, so the 0.1.1 that was refused above has
  // nothing to be compared with.
  write_file(dir / "dpkg/status", "");
  EXPECT_EQ(run_helper(places, {sha(older), "0.1.1"}, older).status, 0);
  EXPECT_EQ(read_file(dir / "apt-installed.deb"), older);
}

TEST(InstallUpdate, AFailingAptGetInstallsNothingAndSaysSo) {
  ASSERT_EQ(::geteuid(), 0u) << "the update helper's test runs as root";
  TempDir dir;
  installed_database(dir / "dpkg");
  // The script's 100 should appear only in the answer's text: the helper's own exit status stays
  // 1.
  write_file(dir / "apt-get", "#!/bin/sh\necho 'E: broken' \nexit 100\n");
  fs::permissions(dir / "apt-get", fs::perms::owner_all);
  Places places;
  places.folder = dir / "cache/updates";
  places.apt_get = dir / "apt-get";
  places.admin_dir = dir / "dpkg";
  const std::string good = build_package(dir, "glimmerbox", "0.1.3");
  const Outcome outcome =
      run_helper(places, {glimmerbox_core::hash::sha256_hex(good), "0.1.3"}, good);
  EXPECT_EQ(outcome.status, 1);
  // What apt-get printed went to the helper's standard error, not into its answer.
  EXPECT_EQ(outcome.line, "apt-get install ended with status 100");
  EXPECT_FALSE(fs::exists(places.folder));
}

}  // namespace
}  // namespace glimmerbox_desktop::install_update
