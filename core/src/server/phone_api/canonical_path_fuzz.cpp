// Request paths and their parameters as phones write them: each of them has exactly one
// canonical spelling, and what the readers take is written back as the very text they read.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/src/server/phone_api/handlers.h"
#include "core/src/server/phone_api/protocol.h"
#include "core/src/server/phone_api/sealing.h"
#include "core/src/uuid.h"
#include "tests/fuzz/fuzz_check.h"

using glimmerbox_fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace glimmerbox_core;
  using namespace glimmerbox_core::server;
  const std::string_view text = glimmerbox_fuzz::text_of(data, size);

  const bool canonical = sealing::is_canonical_path(text);
  if (const auto chunk = sealing::parse_chunk_path(text)) {
    check(text == "/v2/uploads/" + chunk->upload_id_text + "/chunks/" + chunk->index_text);
    check(uuid_text(chunk->upload_id) == chunk->upload_id_text);
    check(std::to_string(chunk->index) == chunk->index_text);
    check(canonical);
  }
  if (canonical) {
    check(text.starts_with("/v2/") && !text.ends_with("/") &&
          text.find("//") == std::string_view::npos);
  }

  if (const auto id = handlers::parse_canonical_uuid(text)) {
    check(uuid_text(*id) == text);
  }
  const auto number = handlers::parse_canonical_number(text);
  const auto decimal = protocol::parse_canonical_decimal(text);
  if (number) {
    check(std::to_string(*number) == text);
  }
  if (decimal) {
    check(std::to_string(*decimal) == text);
  }
  return 0;
}
