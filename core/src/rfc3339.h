#pragma once
// RFC 3339 time stamps: the one writer of the times that go into the index, the library's files
// and JSON answers, and a strict reader.

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace glimmerbox_core {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The current time of the system clock in UTC, e.g. "2026-03-01T09:15:00Z" or
// "2026-03-01T09:15:00.5Z": a fraction only when the nanoseconds are not zero, trailing zeros
// dropped, and always "Z". Stops the program if the year cannot be written in four digits.
[[nodiscard]] std::string now_rfc3339();

// The same form for any moment; nothing when its year lies outside 0000 to 9999.
[[nodiscard]] std::optional<std::string> format_rfc3339(std::chrono::sys_seconds seconds,
                                                        std::uint32_t nanos = 0);
[[nodiscard]] std::optional<std::string> format_rfc3339(UtcTime time);

// A stamp as read: the moment in UTC (whole seconds and nanoseconds, so that every four-digit
// year fits) and the offset it was written with.
struct Rfc3339Time {
  std::chrono::sys_seconds seconds;
  std::uint32_t nanos = 0;
  int offset_minutes = 0;  // 0 for "Z"

  // Compares the moments, whatever the offsets.
  [[nodiscard]] std::strong_ordering operator<=>(const Rfc3339Time& other) const {
    if (const auto order = seconds <=> other.seconds; order != 0) {
      return order;
    }
    return nanos <=> other.nanos;
  }
  [[nodiscard]] bool operator==(const Rfc3339Time& other) const {
    return seconds == other.seconds && nanos == other.nanos;
  }
};

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" with a real calendar date; "t" and "z"
// may be lower case. A fraction may have any number of digits; digits beyond nanoseconds are
// dropped. Anything else gives nothing.
[[nodiscard]] std::optional<Rfc3339Time> parse_rfc3339(std::string_view text);

// Compares two stamps as instants, whatever their offsets; nothing when either does not parse.
[[nodiscard]] std::optional<std::strong_ordering> compare_rfc3339(std::string_view a,
                                                                  std::string_view b);

}  // namespace glimmerbox_core
