#pragma once
// The platform layer's changing calls as a test sees them: each one made while the object lives,
// in order, with its path; and calls the test makes fail as the system would. One at a time.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "core/src/platform/files.h"

namespace glimmerbox_test {

struct FileCallSeen {
  glimmerbox_core::platform::FileCall call;
  std::filesystem::path path;

  bool operator==(const FileCallSeen&) const = default;
};

class FileCalls {
 public:
  FileCalls();
  ~FileCalls();
  FileCalls(const FileCalls&) = delete;
  FileCalls& operator=(const FileCalls&) = delete;

  // Every call seen so far, failed ones included.
  [[nodiscard]] std::vector<FileCallSeen> seen() const;
  // Where the first call of this kind at this path lies in seen(); none when there was none.
  [[nodiscard]] std::optional<std::size_t> first(glimmerbox_core::platform::FileCall call,
                                                 const std::filesystem::path& path) const;
  // Makes every later call of this kind at this path fail with the error number.
  void fail(glimmerbox_core::platform::FileCall call, std::filesystem::path path, int error);
  // Forgets the calls seen so far (failures stay).
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The platform layer's reading calls made to fail while the object lives, as they would for a
// file or folder that the user may not read (tests run with rights to read everything). One at a
// time.
class ReadFailures {
 public:
  ReadFailures();
  ~ReadFailures();
  ReadFailures(const ReadFailures&) = delete;
  ReadFailures& operator=(const ReadFailures&) = delete;

  // Makes every later call of this kind at this path fail with the error number.
  void fail(glimmerbox_core::platform::ReadCall call, std::filesystem::path path, int error);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace glimmerbox_test
