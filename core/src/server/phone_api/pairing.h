#pragma once
// Pairing a new phone: the pairing payload the desktop shows (as a QR code, or through the relay),
// and POST /v2/pair, by which the phone hands back the payload's one-time token with its own
// public key. The request and its answers are sealed with the pairing key, which only the phone
// and this desktop can derive from their two public keys.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/crypto.h"
#include "core/src/json.h"
#include "core/src/server/common/api_error.h"
#include "core/src/server/http/request.h"
#include "core/src/server/state.h"
#include "core/src/uuid.h"

namespace glimmerbox_core::server {

// The route's own body limit: a sealed PairRequest is far smaller.
inline constexpr std::uint64_t kPairBodyLimit = 4096;
inline constexpr std::size_t kPhoneNameMaxChars = 64;
inline constexpr std::size_t kPairingTokenChars = 32;

// What the phone seals into its pairing request.
struct PairRequest {
  std::string token;
  std::string name;
  std::string platform;

  static json::Read<PairRequest> from_json(const json::Json& value);
};

// The answer of a successful pairing, sealed.
struct PairReply {
  Uuid device_id{};
  Uuid server_id{};
  std::string desktop_name;
  bool replaced = false;
  bool pending = false;
};
// Members in field order.
[[nodiscard]] json::OrderedJson to_json(const PairReply& reply);

// HKDF-SHA256 of the ECDH secret of the identity key and the phone's key, salted with the
// library id's text, with the pairing label as info.
[[nodiscard]] crypto::Key32 pairing_key(const crypto::Key32& shared_secret, const Uuid& library_id);

// The handler of POST /v2/pair. Every failure is an API error answer: plain until the request has
// opened with the pairing key, sealed from then on.
[[nodiscard]] http::Task<http::Response> pair_handler(ServerState state, http::Request& request);

// The store's part of pairing, run on the blocking pool: accepts the token for this key and
// refreshes the device states before the store lock is released. None: the token is refused.
// Blocking: takes the store lock, then the device-states mutex.
[[nodiscard]] std::expected<std::optional<store::PairOutcome>, ApiError> pair_blocking(
    ServerState state, std::string token, std::string pair_key, std::string name,
    std::string platform);

// The pairing payload: {"a": addresses, "gx": 2, "id": library id, "k": public key, "r": relay
// (only when given), "t": token}, members in ascending byte order of their keys.
[[nodiscard]] json::Json pairing_qr_payload(const Uuid& library_id, std::string_view public_key,
                                            std::string_view token,
                                            const std::vector<std::string>& addresses,
                                            std::optional<std::string_view> relay);
// The same as compact JSON text.
[[nodiscard]] std::string pairing_qr_text(const Uuid& library_id, std::string_view public_key,
                                          std::string_view token,
                                          const std::vector<std::string>& addresses,
                                          std::optional<std::string_view> relay);

}  // namespace glimmerbox_core::server
