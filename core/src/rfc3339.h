#pragma once
// RFC 3339 time stamps: the one writer of the times that go into the index, the library's files
// and JSON answers, and a strict reader.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace glimmerbox_core {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The current time of the system clock in UTC, e.g. "2026-03-01T09:15:00Z" or
// "2026-03-01T09:15:00.5Z": a fraction only when the nanoseconds are not zero, trailing zeros
// dropped, and always "Z". Stops the program if the year cannot be written in four digits.
[[nodiscard]] std::string now_rfc3339();

// The same form for any instant; nothing when its year lies outside 0000 to 9999.
[[nodiscard]] std::optional<std::string> format_rfc3339(UtcTime time);

struct Rfc3339Time {
  UtcTime instant;         // the moment itself, offset applied
  int offset_minutes = 0;  // the offset it was written with (0 for "Z")
};

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" with a real calendar date; "t" and "z"
// may be lower case. A fraction may have any number of digits; digits beyond nanoseconds are
// dropped. Anything else gives nothing.
[[nodiscard]] std::optional<Rfc3339Time> parse_rfc3339(std::string_view text);

// Compares two stamps as instants, whatever their offsets; nothing when either does not parse.
[[nodiscard]] std::optional<std::strong_ordering> compare_rfc3339(std::string_view a,
                                                                  std::string_view b);

}  // namespace glimmerbox_core
