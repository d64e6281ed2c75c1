// A relayed head and body as the relay might hand them over: whatever the bytes, the Head reader
// answers a head or a refusal, and a request made of it carries only the phone API's headers by
// lower-case names, under "/v2/", with a stated length that is the body's own when it is a
// number.
//
// Input: a u16 big-endian length, that many bytes of Head JSON text, then the body.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/src/server/http/message.h"
#include "core/src/server/relay/relay_frames.h"
#include "core/src/server/relay/relay_tunnel.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using glimmerbox_fuzz::check;

using namespace glimmerbox_core::server;
using namespace glimmerbox_core::server::relay;

constexpr std::array<std::string_view, 6> kCarried = {"x-gx-device",   "x-gx-auth",
                                                      "x-gx-pair-key", "x-gx-chunk-size",
                                                      "content-type",  "content-length"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = glimmerbox_fuzz::text_of(data, size);
  if (input.size() < 2) {
    return 0;
  }
  std::size_t length = (static_cast<std::size_t>(static_cast<unsigned char>(input[0])) << 8) |
                       static_cast<unsigned char>(input[1]);
  input.remove_prefix(2);
  length = std::min(length, input.size());
  const std::string_view head_text = input.substr(0, length);
  const std::string body(input.substr(length));

  const auto head = parse_head(head_text);
  if (!head) {
    return 0;
  }
  const auto request = relayed_request(*head, body);
  if (!request) {
    return 0;
  }
  check(request->head.method == head->method && !request->head.method.empty());
  check(request->head.target == head->path && request->head.path.starts_with("/v2/"));
  for (const http::Headers::Field& field : request->head.headers) {
    check(std::find(kCarried.begin(), kCarried.end(), field.name) != kCarried.end());
    check(request->head.headers.count(field.name) == 1);
  }
  if (const auto stated = request->head.headers.find("content-length")) {
    const auto number = http::parse_content_length(*stated);
    check(!number || *number == body.size());
  }
  check(request->body().remaining_length() == body.size());
  return 0;
}
