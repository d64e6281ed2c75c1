// A sealed request as anyone on the network might send it: the X-GX-Device and X-GX-Auth fields
// and a body. The fields are read, the stamp is opened and the body is opened under a key of the
// target's own, as the sealing middleware does for a known phone; whatever the bytes, each step
// answers with a refusal or its value.
//
// Input: the device field, a line feed, the auth field, a line feed, the body.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/src/crypto.h"
#include "core/src/hash.h"
#include "core/src/server/http/message.h"
#include "core/src/server/phone_api/protocol.h"
#include "core/src/server/phone_api/sealing.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using glimmerbox_fuzz::check;

using namespace glimmerbox_core;
using namespace glimmerbox_core::server;

constexpr std::string_view kMethod = "POST";
constexpr std::string_view kPath = "/v2/assets/fuzz/manifest";

const crypto::Key32& device_key() {
  static const crypto::Key32 key = [] {
    std::array<std::uint8_t, crypto::kKeySize> bytes{};
    bytes.fill(0x5a);
    return crypto::Key32(bytes);
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = glimmerbox_fuzz::text_of(data, size);
  const std::size_t first = text.find('\n');
  const std::size_t second =
      first == std::string_view::npos ? std::string_view::npos : text.find('\n', first + 1);
  if (second == std::string_view::npos) {
    return 0;
  }
  http::Headers headers;
  headers.add(std::string(protocol::kDeviceHeader), std::string(text.substr(0, first)));
  headers.add(std::string(protocol::kAuthHeader),
              std::string(text.substr(first + 1, second - first - 1)));
  const std::string_view body = text.substr(second + 1);

  const auto auth = sealing::parse_auth_headers(headers);
  if (!auth) {
    check(auth.error().status() == 400 || auth.error().status() == 401);
    return 0;
  }
  const std::string stamp_ad = protocol::stamp_string(auth->device_text, kMethod, kPath);
  if (!crypto::open_envelope(device_key(), auth->stamp, hash::bytes_of(stamp_ad))) {
    return 0;
  }
  const std::string body_ad = protocol::body_string(auth->device_text, kMethod, kPath);
  const auto opened =
      crypto::open_envelope(device_key(), hash::bytes_of(body), hash::bytes_of(body_ad));
  if (opened) {
    check(opened->size() + crypto::kEnvelopeOverhead == body.size());
  }
  return 0;
}
