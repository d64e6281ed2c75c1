// A chunk upload's body as a paired phone (or anyone holding its key) might send it: the
// declared Content-Length and X-GX-Chunk-Size, judged from the head before a byte is read, then
// the sealed body opened piece by piece as it streams in. Whatever the bytes, the length check
// answers the route's refusal or a length within the limit, and the streamed opening agrees with
// opening the whole envelope at once: it succeeds exactly when every declared byte came and the
// envelope opens, with the same plaintext.
//
// Input: the Content-Length value (a lone "=" stands for the envelope's own length, "-" for none),
// a line feed, the X-GX-Chunk-Size value, a line feed, one byte giving the piece size (1 to 256),
// then the body. A body that begins with "seal:" is sealed by the target first, the rest as
// plaintext bound to this chunk, so that well-formed envelopes are reached too.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/crypto.h"
#include "core/src/hash.h"
#include "core/src/server/common/config.h"
#include "core/src/server/http/message.h"
#include "core/src/server/phone_api/protocol.h"
#include "core/src/server/phone_api/sealing.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using glimmerbox_fuzz::check;

using namespace glimmerbox_core;
using namespace glimmerbox_core::server;

constexpr std::string_view kSealPrefix = "seal:";
constexpr std::string_view kDevice = "6f1d2e3c-4b5a-4978-8695-a4b3c2d1e0f9";
constexpr std::string_view kUpload = "1b2c3d4e-5f60-4718-8293-a4b5c6d7e8f9";
constexpr std::string_view kIndex = "3";
// A small chunk limit of the target's own, so that inputs well beyond the route's limit are
// within the fuzzer's reach.
constexpr std::uint64_t kChunkSizeMax = 64 * 1024;

const crypto::Key32& device_key() {
  static const crypto::Key32 key = [] {
    std::array<std::uint8_t, crypto::kKeySize> bytes{};
    bytes.fill(0x5a);
    return crypto::Key32(bytes);
  }();
  return key;
}

const ServerConfig& config() {
  static const ServerConfig made = [] {
    ServerConfig config;
    config.chunk_size_max = kChunkSizeMax;
    return config;
  }();
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = glimmerbox_fuzz::text_of(data, size);
  const std::size_t first = text.find('\n');
  const std::size_t second =
      first == std::string_view::npos ? std::string_view::npos : text.find('\n', first + 1);
  if (second == std::string_view::npos || second + 1 >= text.size()) {
    return 0;
  }
  const std::string_view length_text = text.substr(0, first);
  const std::string_view size_text = text.substr(first + 1, second - first - 1);
  const std::size_t piece = static_cast<std::uint8_t>(text[second + 1]) + std::size_t{1};
  const std::string_view given = text.substr(second + 2);

  // The chunk size is bound into the seal as the phone wrote it; the route takes only a
  // canonical decimal.
  const std::optional<std::uint64_t> chunk_size = protocol::is_visible_ascii(size_text)
                                                      ? protocol::parse_canonical_decimal(size_text)
                                                      : std::nullopt;
  if (chunk_size) {
    check(std::to_string(*chunk_size) == size_text);
  }
  const std::string ad = protocol::chunk_body_string(kDevice, kUpload, kIndex, size_text);

  std::vector<std::uint8_t> body;
  const bool sealed_here = given.starts_with(kSealPrefix);
  if (sealed_here) {
    const std::string_view plaintext = given.substr(kSealPrefix.size());
    auto made = crypto::seal_envelope(device_key(), hash::bytes_of(plaintext), hash::bytes_of(ad));
    check(made.has_value());
    body = *std::move(made);
  } else {
    body.assign(given.begin(), given.end());
  }

  http::RequestHead head;
  head.method = "PUT";
  head.set_target(std::string("/v2/uploads/") + std::string(kUpload) + "/chunks/" +
                  std::string(kIndex));
  if (length_text == "=") {
    head.headers.add("Content-Length", std::to_string(body.size()));
  } else if (length_text != "-") {
    head.headers.add("Content-Length", std::string(length_text));
  }
  head.headers.add(std::string(protocol::kChunkSizeHeader), std::string(size_text));
  const std::uint64_t limit = config().chunk_size_max + crypto::kEnvelopeOverhead;
  const auto length = sealing::check_body_length(config(), head, limit);
  if (!length) {
    const int status = length.error().status();
    check(status == 400 || status == 411 || status == 413);
    return 0;
  }
  check(*length <= limit);

  auto opener = crypto::EnvelopeOpener::create(device_key(), hash::bytes_of(ad), *length);
  if (!opener) {
    check(*length < crypto::kEnvelopeOverhead);
    return 0;
  }
  check(opener->plaintext_size() + crypto::kEnvelopeOverhead == *length);

  // As the chunk route streams it: each piece opened as it comes, never more out than in.
  std::vector<std::uint8_t> plaintext;
  std::vector<std::uint8_t> out(piece);
  bool refused = false;
  for (std::size_t at = 0; at < body.size() && !refused; at += piece) {
    const std::span<const std::uint8_t> in =
        std::span<const std::uint8_t>(body).subspan(at, std::min(piece, body.size() - at));
    const auto got = opener->update(in, out);
    if (!got) {
      // Only bytes beyond the declared length are refused on the way.
      check(at + in.size() > *length);
      refused = true;
      break;
    }
    check(*got <= in.size());
    plaintext.insert(plaintext.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*got));
  }
  const bool finished = !refused && opener->finish().has_value();

  const auto whole = crypto::open_envelope(device_key(), body, hash::bytes_of(ad));
  const bool whole_fits = body.size() == *length && whole.has_value();
  check(finished == whole_fits);
  if (finished) {
    check(plaintext == *whole);
  }
  if (sealed_here && body.size() == *length) {
    check(finished);
  }
  return 0;
}
