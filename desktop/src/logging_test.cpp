/*
 * Checks which file or stream the log lines reach, how they look there and who may open the files,
 * with XDG_STATE_HOME pointing into a temporary folder. The log writer and init_logging's choice
 * belong to the whole process, so each case calls init_logging afresh, and the standard output
 * cases do it in a forked child. Where both steps are used, they run in the order the program
 * needs: init_logging, then move_large_log_aside.
 */
#include "desktop/src/logging.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "core/src/log.h"
#include "tests/support/env.h"
#include "tests/support/temp_dir.h"

namespace glimmerbox_desktop::host {
namespace {

namespace log = glimmerbox_core::log;
using glimmerbox_test::read_file;
using glimmerbox_test::TempDir;
using glimmerbox_test::write_file;

constexpr std::string_view kTarget = "glimmerbox_desktop::host";
// The start of a terminal escape sequence, enough to find a colour whichever one it is.
constexpr std::string_view kColour = "\x1b[";

// What `body` writes to standard output in a child process of its own, so that the process-wide
// writer it installs goes with the child.
std::string stdout_of_child(const std::function<void()>& body) {
  int ends[2];
  if (::pipe(ends) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  // Text still buffered here would be copied into the child, whose own flush would then write it
  // to the pipe as if `body` had printed it.
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    ::dup2(ends[1], STDOUT_FILENO);
    body();
    // _exit doesn't flush stdio's buffers, so this has to be done by hand.
    std::fflush(stdout);
    ::_exit(0);
  }
  ::close(ends[1]);
  std::string out;
  char buffer[4096];
  // Reads until the pipe ends, which happens only because the parent has closed its own writing
  // end. Waiting for the child first could hang, as a child that fills the pipe waits for a
  // reader.
  for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
    out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(ends[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

TEST(DesktopLog, TheStateFolderAndTheLogsAreThisUsersAloneWhateverTheUmask) {
  for (const bool earlier_start : {false, true}) {
    SCOPED_TRACE(earlier_start ? "folders an earlier start left open" : "a first start");
    // With a umask of 0 nothing is masked out, so the closed modes below can only come from the
    // logging code.
    const glimmerbox_test::ScopedUmask umask(0);
    TempDir dir;
    glimmerbox_test::ScopedEnv env;
    env.set("XDG_STATE_HOME", (dir / "state").c_str());
    const auto state = dir / "state" / "Glimmerbox";
    const auto logs = state / "logs";
    if (earlier_start) {
      write_file(logs / "desktop.log", "an earlier line\n");
      for (const auto& path : {state, logs, logs / "desktop.log"}) {
        std::filesystem::permissions(path, std::filesystem::perms::all);
      }
    }
    init_logging();
    log::info(kTarget, "a line");
    // 07777 keeps the permission bits and the set-id and sticky bits, and drops the file type.
    EXPECT_EQ(glimmerbox_test::mode_of(state) & 07777, 0700u);
    EXPECT_EQ(glimmerbox_test::mode_of(logs) & 07777, 0700u);
    EXPECT_EQ(glimmerbox_test::mode_of(logs / "desktop.log") & 07777, 0600u);
    // Above it the umask rules, as for the user's other folders.
    EXPECT_EQ(glimmerbox_test::mode_of(dir / "state") & 07777, 0777u);
    // Takes the process-wide writer off the file before its temporary folder goes.
    log::install_stdout_writer();
  }
}

TEST(DesktopLog, OnlyALogLargerThanTenMebibytesIsMovedAsideAndOnlyByTheSecondStep) {
  struct Case {
    std::string_view name;
    std::uintmax_t size;
    bool moved;
  };
  // The two sides of the limit: 10485760 bytes stay, 10485761 are moved.
  const std::vector<Case> cases = {
      {"exactly 10 MiB", kLogRotationBytes, false},
      {"one byte more", kLogRotationBytes + 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    glimmerbox_test::ScopedEnv env;
    env.set("XDG_STATE_HOME", dir.path().c_str());
    const auto logs = dir / "Glimmerbox" / "logs";
    const auto current = logs / "desktop.log";
    const auto old = logs / "desktop.old.log";
    write_file(current, "");
    // Growing the empty file fills it with zero bytes, without writing 10 MiB of text.
    std::filesystem::resize_file(current, c.size);
    write_file(old, "an older log\n");

    init_logging();
    // This line takes the log of exactly 10 MiB over the limit. It must stay all the same, because
    // the size that counts is the one init_logging found.
    log::info(kTarget, "written before the move", {{"step", 1}});
    // A second copy stops here: it appends to the log the running copy holds and moves nothing.
    EXPECT_TRUE(read_file(old) == "an older log\n");
    move_large_log_aside();
    log::info(kTarget, "written after the move");

    // The files are 10 MiB: they are looked at through booleans, so that a failure prints little.
    const std::string now = read_file(current);
    const std::string moved = read_file(old);
    const auto holds = [](const std::string& text, std::string_view line) {
      return text.find(line) != std::string::npos;
    };
    if (c.moved) {
      EXPECT_FALSE(holds(moved, "an older log"));
      // The moved file is the large log with the line written before the move added, and it has
      // replaced the older one.
      EXPECT_GT(moved.size(), c.size);
      EXPECT_TRUE(holds(moved, "INFO glimmerbox_desktop::host: written before the move step=1"));
      EXPECT_FALSE(holds(now, "written before"));
      EXPECT_LT(now.size(), 1024u);
    } else {
      EXPECT_TRUE(moved == "an older log\n");
      EXPECT_GT(now.size(), c.size);
      EXPECT_TRUE(holds(now, "written before the move"));
    }
    EXPECT_TRUE(holds(now, "INFO glimmerbox_desktop::host: written after the move"));
    EXPECT_FALSE(holds(now, kColour));
  }
}

TEST(DesktopLog, ANewLogFolderIsMadeAndTheFileNeverColoured) {
  TempDir dir;
  glimmerbox_test::ScopedEnv env;
  env.set("XDG_STATE_HOME", (dir / "state").c_str());
  // Without NO_COLOR standard output would be coloured, so a plain line here is due to the file.
  env.set("NO_COLOR", nullptr);
  init_logging();
  // The file didn't exist when init_logging looked for its size, which then counts as 0, so
  // nothing is moved.
  move_large_log_aside();
  log::warn(kTarget, "a warning");
  const std::string text = read_file(dir / "state" / "Glimmerbox" / "logs" / "desktop.log");
  EXPECT_NE(text.find("WARN glimmerbox_desktop::host: a warning"), std::string::npos);
  EXPECT_EQ(text.find(kColour), std::string::npos);
}

TEST(DesktopLog, WithoutALogFolderLinesGoToStandardOutputColouredUnlessNoColorIsSet) {
  struct Case {
    const char* no_color;
    bool coloured;
  };
  // Unset and empty both leave the colours on; only a value with text in it, such as "1", turns
  // them off.
  const std::vector<Case> cases = {{nullptr, true}, {"", true}, {"1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.no_color == nullptr ? "NO_COLOR unset" : c.no_color);
    TempDir dir;
    // XDG_STATE_HOME naming a regular file: the log folder can't be made.
    write_file(dir / "state", "a file, not a folder");
    // The child may change its environment with plain setenv, since the changes end with it.
    const std::string out = stdout_of_child([&] {
      ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
      if (c.no_color == nullptr) {
        ::unsetenv("NO_COLOR");
      } else {
        ::setenv("NO_COLOR", c.no_color, 1);
      }
      init_logging();
      // No file was chosen, so this must leave the writer alone: the next line still has to reach
      // standard output.
      move_large_log_aside();
      log::info(kTarget, "to standard output", {{"copy", "first"}});
    });
    EXPECT_NE(out.find("glimmerbox_desktop::host: to standard output copy=first"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find(kColour) != std::string::npos, c.coloured) << out;
    // The file standing in the folder's place must be left as it was.
    EXPECT_EQ(read_file(dir / "state"), "a file, not a folder");
  }
}

}  // namespace
}  // namespace glimmerbox_desktop::host
