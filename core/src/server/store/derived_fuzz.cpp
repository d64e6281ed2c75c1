// Thumbnail and preview packs as phones send them: the reader gives the header and a payload
// that lies inside the pack, after its header, or an error, whatever the bytes.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/src/server/store/derived.h"
#include "tests/fuzz/fuzz_check.h"

using glimmerbox_fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace glimmerbox_core::server;
  const std::span<const std::uint8_t> pack(data, size);
  const auto read = store::read_pack(pack);
  if (!read) {
    check(read.error().is<glimmerbox_core::CoreError::InvalidInput>());
    return 0;
  }
  const auto payload = read->second;
  check(payload.size() + 4 <= size);
  check(payload.data() + payload.size() == data + size);
  return 0;
}
