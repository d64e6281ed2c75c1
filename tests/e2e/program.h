#pragma once
// The desktop program as a household starts it: build/bin/glimmerbox itself, with a home and
// per-user folders of its own, the relay off and nothing else set, its output kept in a file.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace glimmerbox_e2e {

// The per-user folders of one journey, made inside `home`, and the environment that names them.
struct Household {
  explicit Household(std::filesystem::path home);

  std::filesystem::path home;
  [[nodiscard]] std::filesystem::path config() const { return home / "config"; }
  [[nodiscard]] std::filesystem::path state() const { return home / "state"; }
  // The program's settings file.
  [[nodiscard]] std::filesystem::path settings_file() const;
  // The program's log.
  [[nodiscard]] std::filesystem::path log_file() const;
  // NAME=VALUE entries for the program's environment.
  [[nodiscard]] std::vector<std::string> environment() const;
};

class Program {
 public:
  // Starts the program with these arguments; its output goes to `output`.
  Program(const Household& household, std::vector<std::string> args, std::filesystem::path output);
  ~Program();  // SIGTERM, and SIGKILL if it hasn't ended within a few seconds
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  // Waits for the end; its exit code, or 128 + the signal; -1 when it hasn't ended in `wait`.
  int wait(std::chrono::steady_clock::duration wait);
  void signal(int number) const;
  [[nodiscard]] bool running();

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
};

// Whether the file holds `text` now, or by the time `wait` has passed.
[[nodiscard]] bool file_gets(const std::filesystem::path& file, std::string_view text,
                             std::chrono::steady_clock::duration wait);

}  // namespace glimmerbox_e2e
