// The computer's name, as the system's environment and host name give it.

#include <limits.h>
#include <unistd.h>

#include <cstdlib>

#include "core/src/base/utf8.h"
#include "core/src/platform/services.h"

namespace glimmerbox_core::platform {

namespace {

// A name from the environment counts only when it is set and valid text.
std::optional<std::string_view> usable(std::optional<std::string_view> name) {
  // An empty string is valid UTF-8 and passes; computer_name_from tests emptiness for the system
  // name alone.
  if (name && utf8::is_valid(*name)) {
    return name;
  }
  return std::nullopt;
}

std::optional<std::string_view> env(const char* name) {
  if (const char* value = std::getenv(name)) {
    // A view into the environment itself, good only while the variable isn't changed;
    // computer_name_from copies what it returns.
    return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<std::string> system_host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  // The zeroed buffer is one byte longer than the size passed, so the name is terminated even if
  // it is cut short.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
    return std::nullopt;
  }
  return std::string(name);
}

}  // namespace

// Takes the first usable name in argument order: with an invalid first and "desk" second, the
// result is "desk".
std::optional<std::string> computer_name_from(std::optional<std::string_view> computer_name,
                                              std::optional<std::string_view> host_name,
                                              std::optional<std::string_view> system_name) {
  if (auto first = usable(computer_name)) {
    return std::string(*first);
  }
  if (auto second = usable(host_name)) {
    return std::string(*second);
  }
  if (auto third = usable(system_name); third && !third->empty()) {
    return std::string(*third);
  }
  return std::nullopt;
}

std::optional<std::string> computer_name() {
  // Kept in a named variable because the view passed below points into it.
  const std::optional<std::string> system_name = system_host_name();
  return computer_name_from(
      env("COMPUTERNAME"), env("HOSTNAME"),
      system_name ? std::optional<std::string_view>(*system_name) : std::nullopt);
}

}  // namespace glimmerbox_core::platform
