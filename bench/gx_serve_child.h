#pragma once
// gx-serve as a child process of a benchmark, on one library folder and a free port, its
// standard input and output through pipes and its log in a file. A failure ends the benchmark
// with a message that names it.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/src/base/fd.h"
#include "core/src/json.h"

namespace glimmerbox_bench {

// Prints "{benchmark}: {message}" and exits with 1; the temporary folder is left for a look.
[[noreturn]] void fail(std::string_view benchmark, const std::string& message);

class GxServe {
 public:
  // `create`: the folder is made a library first. The log is appended to.
  GxServe(std::string_view benchmark, const std::filesystem::path& library,
          const std::filesystem::path& log, bool create);
  ~GxServe() { stop(); }
  GxServe(const GxServe&) = delete;
  GxServe& operator=(const GxServe&) = delete;

  // Ends it as the end of its input does, and waits for it. Idempotent.
  void stop();

  // The next line it prints, which must be JSON.
  [[nodiscard]] glimmerbox_core::json::Json line();
  void send(std::string_view text);
  // Its peak resident memory so far (VmHWM), in KiB; 0 when it can't be read.
  [[nodiscard]] std::uint64_t peak_kib() const;

 private:
  std::string benchmark_;
  pid_t pid_ = -1;
  glimmerbox_core::UniqueFd in_;
  glimmerbox_core::UniqueFd out_;
};

}  // namespace glimmerbox_bench
