// Request heads as any client might send them: whatever the bytes, the parser answers one of its
// outcomes, and a head it takes is the same head when parsed from exactly the bytes it took.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/src/server/http/head.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using glimmerbox_fuzz::check;

using glimmerbox_core::server::http::framing_of;
using glimmerbox_core::server::http::HeadParse;
using glimmerbox_core::server::http::parse_request_head;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = glimmerbox_fuzz::text_of(data, size);
  // A small limit as well, so that heads cut short by it are reached too.
  for (const std::size_t limit : {glimmerbox_core::server::http::kMaxHeadBytes, std::size_t{200}}) {
    const HeadParse parsed = parse_request_head(text, limit);
    if (parsed.outcome != HeadParse::Outcome::Complete) {
      continue;
    }
    check(parsed.size <= text.size() && parsed.size <= limit);
    const HeadParse again = parse_request_head(text.substr(0, parsed.size), limit);
    check(again.outcome == HeadParse::Outcome::Complete && again.size == parsed.size);
    check(again.head.method == parsed.head.method && again.head.target == parsed.head.target &&
          again.head.version == parsed.head.version &&
          again.head.headers.fields() == parsed.head.headers.fields());
    check(parsed.head.path.size() <= parsed.head.target.size());
    (void)framing_of(parsed.head);
  }
  return 0;
}
