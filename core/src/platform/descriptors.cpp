#include <sys/resource.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include "core/src/platform/services.h"
#include "core/src/platform/services_internal.h"

namespace glimmerbox_core::platform {
namespace {

// The most descriptors the kernel gives one process: a soft limit above it is refused even when
// the hard limit is unlimited.
constexpr const char* kKernelMaximumFile = "/proc/sys/fs/nr_open";

std::optional<rlim_t> kernel_maximum() {
  const std::optional<std::string> text = internal::read_whole_file(kKernelMaximumFile, 64);
  if (!text) {
    return std::nullopt;
  }
  rlim_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc{} || end == text->data()) {
    return std::nullopt;
  }
  return value;
}

std::uint64_t as_count(rlim_t value) {
  return value == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max()
                                : static_cast<std::uint64_t>(value);
}

}  // namespace

OsResult<std::uint64_t> raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return std::unexpected(OsError{{}, std::error_code(errno, std::system_category())});
  }
  rlim_t target = limit.rlim_max;
  if (target == RLIM_INFINITY) {
    target = kernel_maximum().value_or(limit.rlim_cur);
  }
  if (target <= limit.rlim_cur) {
    return as_count(limit.rlim_cur);
  }
  limit.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return std::unexpected(OsError{{}, std::error_code(errno, std::system_category())});
  }
  return as_count(target);
}

std::uint64_t descriptor_limit() {
  rlimit limit{};
  // Fails only for a bad resource or address, neither of which this call can have.
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return as_count(limit.rlim_cur);
}

}  // namespace glimmerbox_core::platform
