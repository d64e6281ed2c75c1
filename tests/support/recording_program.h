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

  // What a call does after it is recorded, besides signalling the test.
  struct Behaviour {
    // Keeps a copy of the file named by the last argument, with its mode and its folder's mode.
    bool keep_last_file = false;
    // Ends only once release() is called (or kWaitLimit has passed).
    bool wait_for_release = false;
    // After the wait: keeps what its standard input gives, to its end (kept_input()).
    bool keep_input = false;
    // Then writes this line to its standard output, when not empty.
    std::string answer;
    int exit_status = 0;
  };

  explicit RecordingProgram(std::string name);
  RecordingProgram(std::string name, Behaviour behaviour);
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

  // The process number of each call recorded so far, in their order (a call that waits for
  // release() can be looked at from outside meanwhile).
  [[nodiscard]] std::vector<int> pids() const;
  // Lets calls that wait for it end.
  void release();
  // With keep_last_file: the last call's file, its mode and its folder's mode ("600", "700").
  [[nodiscard]] std::string kept_file() const;
  [[nodiscard]] std::string kept_mode() const;
  [[nodiscard]] std::string kept_folder_mode() const;
  // With keep_input: what the last call read from its standard input.
  [[nodiscard]] std::string kept_input() const;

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
