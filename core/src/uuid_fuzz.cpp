// UUID texts as phones, files and paths give them: the strict reader takes exactly the form it
// writes, and the lenient one reads every text the strict one does as the same id.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/src/uuid.h"
#include "tests/fuzz/fuzz_check.h"

using glimmerbox_fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace glimmerbox_core;
  const std::string_view text = glimmerbox_fuzz::text_of(data, size);
  const auto strict = parse_uuid_strict(text);
  const auto lenient = parse_uuid(text);
  if (strict) {
    check(uuid_text(*strict) == text);
    check(lenient && *lenient == *strict);
  }
  if (lenient) {
    check(parse_uuid_strict(uuid_text(*lenient)) == lenient);
  }
  return 0;
}
