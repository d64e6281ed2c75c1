#include "core/src/platform/launch.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/env.h"
#include "tests/support/recording_program.h"
#include "tests/support/temp_dir.h"

namespace glimmerbox_core::platform {
namespace {

using glimmerbox_test::RecordingProgram;
using glimmerbox_test::TempDir;

// Whether this process has any child left, running or a zombie.
bool has_children() {
  return ::waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD;
}

TEST(Launch, PassesEachArgumentAsItIsWithoutAShell) {
  RecordingProgram opener("gx-test-opener");
  const std::vector<std::string> arguments = {
      "/media/usb/family photos",    "",           "it's \"quoted\"",
      "$(touch injected); rm -rf x", "two\nlines", "*"};
  // One at a time: two started programs run side by side, in no fixed order.
  ASSERT_TRUE(launch_program("gx-test-opener", arguments));
  ASSERT_EQ(opener.wait_for_launches(1).size(), 1u);
  ASSERT_TRUE(launch_program("gx-test-opener", {}));
  EXPECT_EQ(opener.wait_for_launches(2),
            (std::vector<RecordingProgram::Launch>{arguments, RecordingProgram::Launch{}}));
  EXPECT_FALSE(std::filesystem::exists("injected"));
  EXPECT_FALSE(has_children());
}

TEST(Launch, ReturnsWhileTheProgramRunsAndLeavesNoChild) {
  TempDir dir;
  const auto fifo = dir / "go";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Held for reading and writing: the program's open never waits, its read waits for the line.
  const int go = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(go, 0);
  const auto program = dir / "waits";
  const auto done = dir / "done";
  glimmerbox_test::write_file(
      program, "#!/bin/sh\nread line < '" + fifo.native() + "'\ntouch '" + done.native() + "'\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);

  // A launch that waited for the program would never return: it ends only on the line below.
  ASSERT_TRUE(launch_program(program.native(), {}));
  EXPECT_FALSE(has_children());
  ASSERT_EQ(::write(go, "go\n", 3), 3);
  // The line stays in the pipe only while an end of it is open: a program that opens it late (a
  // loaded machine) would otherwise wait for ever, holding the test's output open.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(done) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(std::filesystem::exists(done)) << "the program never read its line";
  ::close(go);
}

TEST(Launch, AProgramThatCantStartIsAnErrorAndStartsNothing) {
  TempDir dir;
  glimmerbox_test::write_file(dir / "bin" / "gx-not-executable", "#!/bin/sh\n");
  glimmerbox_test::ScopedEnv env;
  env.set("PATH", (dir / "bin").c_str());
  struct Case {
    std::string program;
    std::errc error;
  };
  const std::vector<Case> cases = {
      {"gx-no-such-program", std::errc::no_such_file_or_directory},
      // Found on PATH but not executable: skipped, as a shell skips it.
      {"gx-not-executable", std::errc::no_such_file_or_directory},
      {(dir / "bin" / "gx-not-executable").native(), std::errc::permission_denied},
      {(dir / "missing" / "program").native(), std::errc::no_such_file_or_directory},
      {"", std::errc::no_such_file_or_directory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const auto started = launch_program(c.program, {});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().error, c.error);
    EXPECT_EQ(started.error().path, c.program);
    EXPECT_FALSE(has_children());
  }
}

TEST(Launch, TheProgramHoldsOnlyTheStandardDescriptors) {
  TempDir dir;
  // Opened here without close-on-exec, as a library might open them: a file, a pipe and a
  // listening socket.
  const int file = ::open("/dev/null", O_RDONLY);
  int pipe_ends[2] = {-1, -1};
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(file, 0);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::listen(listener, 1), 0);

  // The shell lists its own descriptors through a child of its own (the `mv` keeps it from
  // becoming ls). Its output goes to the file by `exec`: a redirection of the one command would
  // have the shell keep a copy of its standard output in a descriptor of its own meanwhile.
  const auto listing = dir / "descriptors";
  for (const bool as_child : {false, true}) {
    SCOPED_TRACE(as_child ? "start_child" : "launch_program");
    std::filesystem::remove(listing);
    const std::vector<std::string> arguments = {
        "-c", "exec > \"$1.part\"; ls /proc/$$/fd; mv \"$1.part\" \"$1\"", "sh", listing.native()};
    if (as_child) {
      const auto child = start_child("/bin/sh", arguments);
      ASSERT_TRUE(child);
      ASSERT_EQ(wait_for_child(*child), 0);
    } else {
      ASSERT_TRUE(launch_program("/bin/sh", arguments));
      for (int i = 0; i < 600 && !std::filesystem::exists(listing); ++i) {
        ::usleep(50'000);
      }
    }
    EXPECT_EQ(glimmerbox_test::read_file(listing), "0\n1\n2\n");
  }
  ::close(file);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  ::close(listener);
}

}  // namespace
}  // namespace glimmerbox_core::platform
