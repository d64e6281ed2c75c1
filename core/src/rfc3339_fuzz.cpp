// Time stamps from phones and files: the reader takes a stamp or gives nothing, a stamp it takes
// can be written again (when its year fits) and reads back as the same moment, and comparing two
// texts agrees with comparing what they read as.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/src/rfc3339.h"
#include "tests/fuzz/fuzz_check.h"

using glimmerbox_fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace glimmerbox_core;
  const std::string_view text = glimmerbox_fuzz::text_of(data, size);
  // The whole input is one stamp; split at its first "|" it is two to compare.
  const auto parsed = parse_rfc3339(text);
  if (parsed) {
    check(parsed->nanos < 1'000'000'000);
    if (const auto written = format_rfc3339(parsed->seconds, parsed->nanos)) {
      const auto again = parse_rfc3339(*written);
      check(again && *again == *parsed && again->offset_minutes == 0);
    }
  }
  const std::size_t bar = text.find('|');
  if (bar != std::string_view::npos) {
    const std::string_view a = text.substr(0, bar);
    const std::string_view b = text.substr(bar + 1);
    const auto order = compare_rfc3339(a, b);
    const auto first = parse_rfc3339(a);
    const auto second = parse_rfc3339(b);
    check(order.has_value() == (first && second));
    if (order) {
      check(*order == (*first <=> *second));
    }
  }
  return 0;
}
