// Manifest bodies as phones send them: read under the default limits, each gives a manifest or
// an answer of the route's (too_large, bad_request), whatever the bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/src/server/common/config.h"
#include "core/src/server/store/manifests.h"
#include "tests/fuzz/fuzz_check.h"

using glimmerbox_fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace glimmerbox_core::server;
  static const ServerConfig config;
  const std::string_view body = glimmerbox_fuzz::text_of(data, size);
  const auto manifest = store::read_manifest(body, config);
  if (!manifest) {
    check(manifest.error().status() == 400 || manifest.error().status() == 413);
  }
  return 0;
}
