#include "core/src/server/phone_api/pairing.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "core/src/base/try.h"
#include "core/src/base/utf8.h"
#include "core/src/hash.h"
#include "core/src/platform/services.h"
#include "core/src/server/phone_api/answers.h"
#include "core/src/server/phone_api/protocol.h"
#include "core/src/server/phone_api/sealing.h"

namespace glimmerbox_core::server {
namespace {

constexpr std::string_view kPairKeyMessage =
    "X-GX-Pair-Key must be an uncompressed P-256 public key in lowercase hex";

// A name of 1 to kPhoneNameMaxChars scalar values, none of them a control character.
bool is_printable_name(std::string_view name) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < name.size()) {
    const std::optional<char32_t> scalar = utf8::next_scalar(name, pos);
    if (!scalar || *scalar < 0x20 || (*scalar >= 0x7F && *scalar <= 0x9F)) {
      return false;
    }
    ++count;
  }
  return count >= 1 && count <= kPhoneNameMaxChars;
}

// An error answer of pairing. Before a phone is known pairing's answers are as good as plain:
// anyone who asks GET /v2/server for the desktop's key can derive the key they are sealed with.
// So a library_unavailable one says only kLibraryUnavailablePlain, never the reason, which
// names the library's folder (the library check logs it when it closes the store).
http::Response pair_error_answer(ApiError error) {
  if (error.code() == ApiError::library_unavailable("").code()) {
    return error_answer(
        ApiError::library_unavailable(std::string(sealing::kLibraryUnavailablePlain)));
  }
  return error_answer(std::move(error));
}

// An answer sealed with the pairing key for this status; a seal failure gives an empty 500.
http::Response seal_pair_answer(http::Response response, const crypto::Key32& key,
                                std::string_view pair_key) {
  const std::string ad = protocol::pair_answer_string(pair_key, response.status);
  auto sealed = sealing::seal_answer(std::move(response), key, ad);
  if (!sealed) {
    http::Response failed;
    failed.status = 500;
    return failed;
  }
  return *std::move(sealed);
}

}  // namespace

json::Read<PairRequest> PairRequest::from_json(const json::Json& value) {
  if (!value.is_object()) {
    return std::unexpected(json::type_error(value, "struct PairRequest"));
  }
  PairRequest request;
  request.token = GX_TRY(json::field<std::string>(value, "token"));
  request.name = GX_TRY(json::field<std::string>(value, "name"));
  request.platform = GX_TRY(json::field<std::string>(value, "platform"));
  return request;
}

json::OrderedJson to_json(const PairReply& reply) {
  json::OrderedJson out;
  out["device_id"] = uuid_text(reply.device_id);
  out["server_id"] = uuid_text(reply.server_id);
  out["desktop_name"] = reply.desktop_name;
  out["replaced"] = reply.replaced;
  out["pending"] = reply.pending;
  return out;
}

crypto::Key32 pairing_key(const crypto::Key32& shared_secret, const Uuid& library_id) {
  const std::string salt = uuid_text(library_id);
  return crypto::hkdf_sha256(shared_secret, hash::bytes_of(salt),
                             hash::bytes_of(protocol::kPairingKeyLabel));
}

std::expected<std::optional<store::PairOutcome>, ApiError> pair_blocking(ServerState state,
                                                                         std::string token,
                                                                         std::string pair_key,
                                                                         std::string name,
                                                                         std::string platform) {
  const StoreGuard guard = GX_TRY(lock_store(state));
  store::Store& store = store_of(guard);
  auto outcome =
      store.complete_pairing(token, pair_key, name, platform, std::chrono::system_clock::now());
  // Whatever the store answered, so that a request of the new phone that comes after the answer
  // finds its device state.
  reload_devices(state, store);
  return outcome;
}

http::Task<http::Response> pair_handler(ServerState state, http::Request& request) {
  // Every request that gets past the limiter counts, whatever happens to it afterwards.
  if (!state.pairing_limiter->allow_attempt()) {
    co_return error_answer(ApiError::rate_limited());
  }
  const http::Headers& headers = request.head.headers;
  const std::optional<std::string_view> header = headers.find(protocol::kPairKeyHeader);
  if (!header || !protocol::is_visible_ascii(*header) || !crypto::parse_public_key_hex(*header)) {
    co_return error_answer(ApiError::bad_request(std::string(kPairKeyMessage)));
  }
  const std::string pair_key(*header);
  if (!headers.contains("content-length")) {
    co_return error_answer(ApiError::length_required());
  }
  auto body = co_await request.read_body();
  if (!body) {
    co_return error_answer(ApiError::too_large("pairing request too large"));
  }
  auto shared = crypto::ecdh_p256(*state.identity, pair_key);
  if (!shared) {
    co_return error_answer(ApiError::bad_request("unusable public key"));
  }
  const crypto::Key32 key = pairing_key(*shared, state.library_id);
  const std::string request_ad = protocol::pair_string(pair_key);
  auto opened = crypto::open_envelope(key, hash::bytes_of(*body), hash::bytes_of(request_ad));
  if (!opened) {
    co_return error_answer(
        ApiError::bad_request("the pairing request doesn't open with this desktop's key"));
  }

  // From here on every answer is sealed.
  const std::string plaintext(opened->begin(), opened->end());
  auto parsed = json::parse_as<PairRequest>(plaintext);
  if (!parsed) {
    co_return seal_pair_answer(
        error_answer(ApiError::bad_request(fmt::format("invalid JSON: {}", parsed.error()))), key,
        pair_key);
  }
  const std::string name(utf8::trim_white_space(parsed->name));
  if (!is_printable_name(name)) {
    co_return seal_pair_answer(
        error_answer(ApiError::bad_request(
            fmt::format("name must be 1 to {} printable characters", kPhoneNameMaxChars))),
        key, pair_key);
  }
  if (parsed->platform != "ios" && parsed->platform != "android") {
    co_return seal_pair_answer(
        error_answer(ApiError::bad_request("platform must be ios or android")), key, pair_key);
  }
  const std::optional<std::vector<std::uint8_t>> token_bytes = hash::decode_hex(parsed->token);
  if (parsed->token.size() != kPairingTokenChars || !token_bytes) {
    co_return seal_pair_answer(error_answer(ApiError::pairing_refused()), key, pair_key);
  }

  auto job = [state, token = parsed->token, pair_key, name, platform = parsed->platform] {
    return pair_blocking(state, token, pair_key, name, platform);
  };
  auto done = co_await http::run_blocking(state.runtime->blocking(), std::move(job));
  if (!done) {
    co_return seal_pair_answer(
        error_answer(ApiError::internal(fmt::format("pairing failed: {}", done.error().message))),
        key, pair_key);
  }
  if (!done->has_value()) {
    // The store's errors are the only library_unavailable answers of pairing.
    co_return seal_pair_answer(pair_error_answer(std::move(*done).error()), key, pair_key);
  }
  const std::optional<store::PairOutcome>& outcome = done->value();
  if (!outcome) {
    co_return seal_pair_answer(error_answer(ApiError::pairing_refused()), key, pair_key);
  }
  const PairReply reply{outcome->device_id, state.library_id, platform::mdns_instance_name(),
                        outcome->replaced, outcome->pending};
  co_return seal_pair_answer(json_answer(to_json(reply)), key, pair_key);
}

json::Json pairing_qr_payload(const Uuid& library_id, std::string_view public_key,
                              std::string_view token, const std::vector<std::string>& addresses,
                              std::optional<std::string_view> relay) {
  // json::Json keeps its members in a std::map, so they come out in ascending byte order.
  json::Json payload;
  payload["gx"] = protocol::kPairingPayloadVersion;
  payload["id"] = uuid_text(library_id);
  payload["k"] = std::string(public_key);
  payload["t"] = std::string(token);
  payload["a"] = addresses;
  if (relay) {
    payload["r"] = std::string(*relay);
  }
  return payload;
}

std::string pairing_qr_text(const Uuid& library_id, std::string_view public_key,
                            std::string_view token, const std::vector<std::string>& addresses,
                            std::optional<std::string_view> relay) {
  return json::dump_compact(pairing_qr_payload(library_id, public_key, token, addresses, relay));
}

}  // namespace glimmerbox_core::server
