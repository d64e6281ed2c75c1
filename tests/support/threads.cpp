/*
 * Lists this process's threads from Linux's /proc afresh on each call, and counts by name over
 * that same list.
 */
#include "tests/support/threads.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "tests/support/temp_dir.h"

namespace glimmerbox_test {

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  std::error_code error;
  // When the directory can't be opened, the loop doesn't run and the list stays empty.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::string name = read_file(task.path() / "comm");
    // The kernel ends comm with a newline, which would defeat count_thread's exact comparison.
    if (!name.empty() && name.back() == '\n') {
      name.pop_back();
    }
    // A thread that ended meanwhile has no name left to read.
    if (!name.empty()) {
      names.push_back(std::move(name));
    }
  }
  return names;
}

std::size_t count_thread(std::string_view name) {
  const std::vector<std::string> names = thread_names();
  // Whole names are compared, so a name over 15 bytes counts 0.
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

}  // namespace glimmerbox_test
