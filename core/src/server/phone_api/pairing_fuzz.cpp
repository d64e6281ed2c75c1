// A pairing request as anyone on the network might send it: an X-GX-Pair-Key value and a sealed
// body. The value is read as the pairing route reads it, the pairing key is derived from it and
// this desktop's own key, and the body is opened with that key; whatever the bytes, each step
// answers with a refusal or its value, and an envelope opens only to what was sealed.
//
// Input: the X-GX-Pair-Key value, a line feed, then the body. A body that begins with "seal:" is
// sealed by the target first (the rest as plaintext, under the key derived from the value), so
// that the opening of well-formed envelopes and the plaintext's reading are reached too.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/crypto.h"
#include "core/src/hash.h"
#include "core/src/json.h"
#include "core/src/server/phone_api/pairing.h"
#include "core/src/server/phone_api/protocol.h"
#include "core/src/uuid.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using glimmerbox_fuzz::check;

using namespace glimmerbox_core;
using namespace glimmerbox_core::server;

constexpr std::string_view kSealPrefix = "seal:";

// This desktop's own key: the scalar 0x11 repeated, which lies in 1..n-1.
const crypto::SecretKey& desktop_key() {
  static const crypto::SecretKey key = [] {
    std::array<std::uint8_t, crypto::kSecretKeySize> scalar{};
    scalar.fill(0x11);
    auto made = crypto::SecretKey::from_bytes(scalar);
    check(made.has_value());
    return *std::move(made);
  }();
  return key;
}

const Uuid& library_id() {
  static const Uuid id = [] {
    auto parsed = parse_uuid("0a4b1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d");
    check(parsed.has_value());
    return *parsed;
  }();
  return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = glimmerbox_fuzz::text_of(data, size);
  const std::size_t line_end = text.find('\n');
  if (line_end == std::string_view::npos) {
    return 0;
  }
  const std::string_view header = text.substr(0, line_end);
  std::string_view body = text.substr(line_end + 1);

  // As the route reads the value: visible ASCII, then an uncompressed P-256 point in lowercase hex.
  if (!protocol::is_visible_ascii(header)) {
    return 0;
  }
  const auto peer = crypto::parse_public_key_hex(header);
  if (!peer) {
    check(!crypto::ecdh_p256(desktop_key(), header).has_value());
    return 0;
  }
  check(header.size() == 2 * crypto::kPublicKeySize);
  const auto shared = crypto::ecdh_p256(desktop_key(), header);
  check(shared.has_value());
  const crypto::Key32 key = pairing_key(*shared, library_id());
  const std::string ad = protocol::pair_string(header);

  std::vector<std::uint8_t> sealed;
  const bool sealed_here = body.starts_with(kSealPrefix);
  if (sealed_here) {
    const std::string_view plaintext = body.substr(kSealPrefix.size());
    auto made = crypto::seal_envelope(key, hash::bytes_of(plaintext), hash::bytes_of(ad));
    check(made.has_value());
    sealed = *std::move(made);
  } else {
    sealed.assign(body.begin(), body.end());
  }
  const auto opened = crypto::open_envelope(key, sealed, hash::bytes_of(ad));
  if (sealed_here) {
    check(opened.has_value());
    const std::string_view plaintext = body.substr(kSealPrefix.size());
    check(std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()) ==
          plaintext);
  }
  if (!opened) {
    return 0;
  }
  check(opened->size() + crypto::kEnvelopeOverhead == sealed.size());
  // The plaintext as the route reads it: a PairRequest or a refusal.
  const std::string plaintext(opened->begin(), opened->end());
  (void)json::parse_as<PairRequest>(plaintext);
  return 0;
}
