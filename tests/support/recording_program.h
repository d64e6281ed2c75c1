#pragma once
// A stand-in for a program that the code under test starts (e.g. "xdg-open"): while it lives, a
// program of that name lies first on PATH for this process and the ones it starts, and records
// the arguments of each call, which the test reads back.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/env.h"
#include "tests/support/temp_dir.h"

namespace glimmerbox_test {

class RecordingProgram {
 public:
  // The arguments of one call, without the program's name.
  using Launch = std::vector<std::string>;

  static constexpr std::chrono::seconds kWaitLimit{30};

  explicit RecordingProgram(std::string name);
  ~RecordingProgram();
  RecordingProgram(const RecordingProgram&) = delete;
  RecordingProgram& operator=(const RecordingProgram&) = delete;

  // The calls recorded so far, in their order.
  [[nodiscard]] std::vector<Launch> launches() const;

  // Waits until `count` calls in all have been recorded (a started program runs on its own), and
  // gives them. Gives what there is once kWaitLimit has passed without them, so that a launch
  // that never happened fails the test rather than hanging it.
  [[nodiscard]] std::vector<Launch> wait_for_launches(std::size_t count);

  // The folder put first on PATH; the stand-in is <folder>/<name>.
  [[nodiscard]] const std::filesystem::path& folder() const { return bin_; }

 private:
  TempDir dir_;
  std::filesystem::path bin_;
  std::filesystem::path record_;
  std::filesystem::path signal_;
  int signal_fd_ = -1;
  std::size_t signalled_ = 0;
  ScopedEnv env_;
};

}  // namespace glimmerbox_test
