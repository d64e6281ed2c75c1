/*
 * Turns UTC moments into RFC 3339 text and reads such text back strictly. Both writers end in the
 * one that takes whole seconds and nanoseconds; the parser walks the text from left to right with
 * one shared position that its two helpers advance only on success. It takes the written offset
 * off the local time, so comparing two stamps is comparing their UTC moments.
 */
#include "core/src/rfc3339.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/core.h>

namespace glimmerbox_core {

namespace chr = std::chrono;

std::optional<std::string> format_rfc3339(chr::sys_seconds seconds, std::uint32_t nanos) {
  // Rounds down, not toward zero, so that the time of day is never negative: one second before
  // 1970 is day -1 at 23:59:59.
  const auto day = chr::floor<chr::days>(seconds);
  const chr::year_month_day date{day};
  const int year = static_cast<int>(date.year());
  if (year < 0 || year > 9999 || nanos > 999'999'999) {
    return std::nullopt;
  }
  const chr::hh_mm_ss clock{seconds - day};
  std::string text =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), clock.hours().count(), clock.minutes().count(),
                  clock.seconds().count());
  if (nanos != 0) {
    std::string fraction = fmt::format("{:09}", nanos);
    // 120,000 ns is padded to "000120000" and cut to "00012". As nanos isn't zero here, there is
    // always a digit to stop at.
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += '.';
    text += fraction;
  }
  text += 'Z';
  return text;
}

std::optional<std::string> format_rfc3339(UtcTime time) {
  const auto seconds = chr::floor<chr::seconds>(time);
  // Rounding down keeps the rest between 0 and 999,999,999 before 1970 too: -0.25 s becomes second
  // -1 and 750,000,000 ns.
  return format_rfc3339(seconds, static_cast<std::uint32_t>((time - seconds).count()));
}

std::string now_rfc3339() {
  const auto now = chr::time_point_cast<chr::nanoseconds>(chr::system_clock::now());
  auto text = format_rfc3339(now);
  if (!text) {
    std::fputs("formatting the current UTC time as RFC 3339 cannot fail\n", stderr);
    std::abort();
  }
  return *std::move(text);
}

namespace {

// Reads exactly `count` decimal digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t count) {
  // Checked before any character is read, so the loop stays inside the text.
  if (pos + count > text.size()) {
    return std::nullopt;
  }
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
  }
  pos += count;
  return value;
}

// Steps over one character if it is `a` or `b`; the default '\0' means there is no second choice.
bool expect(std::string_view text, std::size_t& pos, char a, char b = '\0') {
  if (pos < text.size() && (text[pos] == a || (b != '\0' && text[pos] == b))) {
    ++pos;
    return true;
  }
  return false;
}

}  // namespace

std::optional<Rfc3339Time> parse_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  const auto year = digits(text, pos, 4);
  if (!year || !expect(text, pos, '-'))
    return std::nullopt;
  const auto month = digits(text, pos, 2);
  if (!month || !expect(text, pos, '-'))
    return std::nullopt;
  const auto day = digits(text, pos, 2);
  if (!day || !expect(text, pos, 'T', 't'))
    return std::nullopt;
  const auto hour = digits(text, pos, 2);
  if (!hour || !expect(text, pos, ':'))
    return std::nullopt;
  const auto minute = digits(text, pos, 2);
  if (!minute || !expect(text, pos, ':'))
    return std::nullopt;
  const auto second = digits(text, pos, 2);
  if (!second)
    return std::nullopt;

  const chr::year_month_day date{chr::year{*year}, chr::month{static_cast<unsigned>(*month)},
                                 chr::day{static_cast<unsigned>(*day)}};
  // ok() refuses dates such as February 30. A second of 60 is refused as well, so leap seconds
  // can't be read.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) {
    return std::nullopt;
  }

  std::int64_t nanos = 0;
  if (expect(text, pos, '.')) {
    const std::size_t start = pos;
    std::int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // The first digit counts 100,000,000 ns, the ninth 1 ns. After that scale is 0, so further
      // digits are stepped over and add nothing.
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start)
      return std::nullopt;
  }

  int offset = 0;
  if (expect(text, pos, 'Z', 'z')) {
    offset = 0;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    const auto off_hour = digits(text, pos, 2);
    if (!off_hour || !expect(text, pos, ':'))
      return std::nullopt;
    const auto off_minute = digits(text, pos, 2);
    if (!off_minute || *off_hour > 23 || *off_minute > 59)
      return std::nullopt;
    // The sign covers hours and minutes together: "-09:30" gives -(9 * 60 + 30) = -570.
    offset = sign * (*off_hour * 60 + *off_minute);
  } else {
    return std::nullopt;
  }
  // Whatever follows the zone makes the whole text invalid.
  if (pos != text.size()) {
    return std::nullopt;
  }

  const chr::sys_seconds local =
      chr::sys_days{date} + chr::hours{*hour} + chr::minutes{*minute} + chr::seconds{*second};
  // Local time is UTC plus the offset, so the offset is taken away: 00:15 at -09:30 is 09:45 UTC.
  return Rfc3339Time{local - chr::minutes{offset}, static_cast<std::uint32_t>(nanos), offset};
}

std::optional<std::strong_ordering> compare_rfc3339(std::string_view a, std::string_view b) {
  const auto left = parse_rfc3339(a);
  const auto right = parse_rfc3339(b);
  if (!left || !right) {
    return std::nullopt;
  }
  return *left <=> *right;
}

}  // namespace glimmerbox_core
