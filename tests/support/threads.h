#pragma once
// The threads of this process by name, for tests that check which threads run.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace glimmerbox_test {

// The name of every thread of this process (as the kernel keeps it, at most 15 bytes).
[[nodiscard]] std::vector<std::string> thread_names();
// How many threads of this process carry the name.
[[nodiscard]] std::size_t count_thread(std::string_view name);

}  // namespace glimmerbox_test
