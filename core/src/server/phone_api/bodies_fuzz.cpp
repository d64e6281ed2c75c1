// The JSON bodies phones send to the small routes, read as their routes read them: each gives its
// record or a bad_request, whatever the bytes. The first byte picks the route's record.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/src/server/library/changes.h"
#include "core/src/server/library/downloads.h"
#include "core/src/server/library/viewing.h"
#include "core/src/server/phone_api/asset_routes.h"
#include "core/src/server/phone_api/free_up_routes.h"
#include "core/src/server/phone_api/handlers.h"
#include "core/src/server/phone_api/pairing.h"
#include "core/src/server/store/manifests.h"
#include "core/src/server/store/uploads.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using glimmerbox_fuzz::check;

template <typename T>
void read_as(std::string_view body) {
  const auto record = glimmerbox_core::server::handlers::json_step<T>(body);
  if (!record) {
    check(record.error().status() == 400);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace glimmerbox_core::server;
  if (size == 0) {
    return 0;
  }
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0:
      read_as<handlers::AssetStatusRequest>(body);
      break;
    case 1:
      read_as<store::Seal>(body);
      break;
    case 2:
      read_as<PairRequest>(body);
      break;
    case 3:
      read_as<viewing::NewAlbumRequest>(body);
      break;
    case 4:
      read_as<viewing::AlbumItemsRequest>(body);
      break;
    case 5:
      read_as<handlers::KeysRequest>(body);
      break;
    case 6:
      read_as<viewing::ChangesRequest>(body);
      break;
    default:
      read_as<viewing::ThumbsRequest>(body);
      break;
  }
  return 0;
}
