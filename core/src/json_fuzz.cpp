// JSON text from phones and files: the reader gives a value or an error text, never throws,
// nests deeper than its limit or accepts a NUL byte, and what it reads comes back unchanged
// through compact writing.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/src/json.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using glimmerbox_fuzz::check;

namespace json = glimmerbox_core::json;

int depth_of(const json::Json& value) {
  if (!value.is_structured()) {
    return 0;
  }
  int deepest = 0;
  for (const auto& inner : value) {
    const int depth = depth_of(inner);
    deepest = depth > deepest ? depth : deepest;
  }
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = glimmerbox_fuzz::text_of(data, size);
  const json::Read<json::Json> value = json::parse(text);
  if (!value) {
    check(!value.error().empty());
    return 0;
  }
  // No JSON text holds a NUL byte: one that was taken for the end would hide what follows it.
  check(text.find('\0') == std::string_view::npos);
  check(depth_of(*value) <= json::kMaxDepth);
  (void)json::describe(*value);
  (void)json::dump_pretty(*value);
  const json::Read<json::Json> again = json::parse(json::dump_compact(*value));
  check(again.has_value() && *again == *value);
  return 0;
}
