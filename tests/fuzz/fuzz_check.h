#pragma once
// What every fuzz target shares: its input as text, and the check that stops the run (libFuzzer
// then keeps the input as a crash) when a reader breaks a promise.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace glimmerbox_fuzz {

inline void check(bool holds) {
  if (!holds) {
    std::abort();
  }
}

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace glimmerbox_fuzz
