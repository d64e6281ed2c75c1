// The Range value of a media request as the web view (or a page that got hold of the media
// address) might send it: read against a file's size, it gives one range that lies inside the
// file, starts where it asked and holds at most kMaxRangeBytes, or none, whatever the bytes.
//
// Input: the file's size in decimal (at most an off_t's largest), a line feed, then the Range
// value.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "desktop/src/media.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using glimmerbox_fuzz::check;
using namespace glimmerbox_desktop::media;

std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = glimmerbox_fuzz::text_of(data, size);
  const std::size_t line_end = text.find('\n');
  if (line_end == std::string_view::npos) {
    return 0;
  }
  const std::optional<std::uint64_t> file_size = decimal(text.substr(0, line_end));
  // A file's size is an off_t.
  if (!file_size || *file_size > std::uint64_t{std::numeric_limits<std::int64_t>::max()}) {
    return 0;
  }
  const std::string_view value = text.substr(line_end + 1);
  const std::optional<Span> span = parse_range(value, *file_size);
  if (!span) {
    return 0;
  }
  check(*file_size > 0);
  check(span->start <= span->end);
  check(span->end < *file_size);
  check(span->end - span->start < kMaxRangeBytes);
  // "bytes=N-..." starts at N; "bytes=-N" ends at the file's end, unless cut to the limit.
  const std::size_t dash = value.find('-');
  const std::size_t unit = value.find('=');
  if (unit != std::string_view::npos && dash != std::string_view::npos && dash > unit) {
    const std::optional<std::uint64_t> first = decimal(value.substr(unit + 1, dash - unit - 1));
    if (first) {
      check(span->start == *first);
    }
  }
  return 0;
}
