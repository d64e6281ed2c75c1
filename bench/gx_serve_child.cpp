/*
 * Runs gx-serve as a child process and talks to it in lines over two pipes, while its stderr goes
 * to the log. The constructor starts it, send() and line() exchange commands and JSON answers, and
 * stop() closes its input and waits for it to end. peak_kib() reads the running child's figures,
 * so it has to come before stop().
 */
#include "bench/gx_serve_child.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace glimmerbox_bench {

void fail(std::string_view benchmark, const std::string& message) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(benchmark.size()), benchmark.data(),
               message.c_str());
  std::exit(1);
}

GxServe::GxServe(std::string_view benchmark, const std::filesystem::path& library,
                 const std::filesystem::path& log, bool create)
    : benchmark_(benchmark) {
  int in[2], out[2];
  // O_CLOEXEC keeps the child from inheriting spare pipe ends; with its own copy of in[1] it would
  // never see its input end. The copies made by dup2 stay open.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    fail(benchmark_, "no pipes");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<std::string> args = {GLIMMERBOX_GX_SERVE, "--library", library.string(), "--port",
                                   "0"};
  if (create) {
    args.emplace_back("--create");
  }
  // Filled once args is complete, since the pointers lead into its strings and growing the vector
  // could move them.
  std::vector<char*> argv;
  for (std::string& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    fail(benchmark_, "couldn't start gx-serve");
  }
  // The parent gives up the child's ends; holding out[1] would keep line() from seeing the end of
  // output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  in_.reset(in[1]);
  out_.reset(out[0]);
}

void GxServe::stop() {
  if (pid_ > 0) {
    // Closed before the wait, which has no time limit. The pid of -1 makes a second call do
    // nothing.
    in_.reset();
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

glimmerbox_core::json::Json GxServe::line() {
  std::string text;
  char c = 0;
  // Reading single bytes leaves whatever follows the newline in the pipe for the next call.
  while (::read(out_.get(), &c, 1) == 1 && c != '\n') {
    text.push_back(c);
  }
  auto parsed = glimmerbox_core::json::parse(text);
  if (!parsed) {
    fail(benchmark_, "gx-serve said no JSON line: " + text);
  }
  return *parsed;
}

void GxServe::send(std::string_view text) {
  if (::write(in_.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    fail(benchmark_, "couldn't write to gx-serve");
  }
}

std::uint64_t GxServe::peak_kib() const {
  std::ifstream status(fmt::format("/proc/{}/status", pid_));
  std::string word;
  while (status >> word) {
    if (word == "VmHWM:") {
      std::uint64_t kib = 0;
      status >> kib;
      return kib;
    }
  }
  return 0;
}

}  // namespace glimmerbox_bench
