#pragma once
// Authentication and sealing of phone requests. Every sealed route runs inside the sealing
// middleware: it checks that the path is canonical, reads X-GX-Device and X-GX-Auth, checks the
// phone's row in the index, opens the auth stamp and the sealed body with the phone's device key,
// hands the handler a DeviceContext (and a chunk upload's ChunkRequest) and seals the handler's
// answer, whatever its status. A chunk's body is left for the chunk route to open as it streams
// (SealedChunkBody), once its declared length fits in the server's chunk-body budget; that share
// is held until the chunk's answer is sealed.
//
// No used stamps are recorded: a stamp proves the phone's key, device id, method and path, not
// the moment, so a request sent again byte for byte (as phones' HTTP stacks do after a dropped
// connection) is accepted again.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/crypto.h"
#include "core/src/server/common/api_error.h"
#include "core/src/server/http/router.h"
#include "core/src/server/state.h"
#include "core/src/uuid.h"

namespace glimmerbox_core::server::sealing {

inline constexpr std::string_view kLogTarget = "glimmerbox_core::server::sealing";
inline constexpr std::string_view kNotCanonical = "path is not in canonical form (protocol §3.4)";
// What a plain answer says when the library is unavailable. The full reason names the library's
// folder (the user's name, the drive's mount point), so only answers sealed for a known phone
// carry it.
inline constexpr std::string_view kLibraryUnavailablePlain =
    "the library isn't available right now";
// Request bodies are read against at least this much, whatever the configuration.
inline constexpr std::uint64_t kBodyLimitFloor = 2 * 1024 * 1024;

// The authenticated phone of a request, put into its extensions for the handler.
struct DeviceContext {
  std::string stamp_nonce_hex;
  Uuid device_id{};
  crypto::Key32 key;
};

// A chunk upload's parts, read once by the middleware from the canonical chunk path and the
// X-GX-Chunk-Size header it checked (both bound into the body's seal), and put into the request's
// extensions beside the DeviceContext, so that the chunk route reads neither again.
struct ChunkRequest {
  Uuid upload_id{};
  std::uint64_t index = 0;
  std::uint64_t chunk_size = 0;
};

// A chunk's sealed body as the middleware leaves it: unread in the request, with the opener of
// its envelope (keyed, bound to the chunk's upload, index and chunk size, sized by its declared
// length), so that the chunk route opens it piece by piece as it arrives.
struct SealedChunkBody {
  crypto::EnvelopeOpener opener;
};

// The largest sealed request body: the largest of the chunk, manifest and log-batch limits, at
// least kBodyLimitFloor, plus the envelope's nonce and tag.
[[nodiscard]] std::uint64_t request_body_limit(const ServerConfig& config);

// A body's framing and declared length, judged from the head before a byte of it is read: 411
// for a chunked body or none declared, 400 for a length that isn't a number, the route's 413
// (or 404 for a log batch while debug logging is off) above `limit`; gives the length.
[[nodiscard]] std::expected<std::uint64_t, ApiError> check_body_length(
    const ServerConfig& config, const http::RequestHead& head, std::uint64_t limit);

// The middleware of every sealed route, holding its own copy of the state.
[[nodiscard]] http::Middleware sealing_middleware(ServerState state);

// The answer with its body sealed under the key and associated data: "content-type" becomes the
// sealed type and "content-length" the envelope's length; status and other headers stay. The
// error is the random generator's.
[[nodiscard]] std::expected<http::Response, CryptoError> seal_answer(
    http::Response response, const crypto::Key32& key, std::string_view associated_data);

// The answer sealed for the phone: the body becomes the envelope under the device key with the
// answer string as associated data, "content-type" the sealed type, "content-length" the
// envelope's length; status and every other header stay readable. A sealing failure (the random
// generator's) is logged and gives an empty, unsealed 500.
[[nodiscard]] http::Response seal_response(http::Response response, std::string_view device_id,
                                           const crypto::Key32& key, std::string_view method,
                                           std::string_view path, std::string_view stamp_nonce_hex);

// The device check: the phone's row under the store lock. None when the index has no usable row
// for it. Blocking: takes the store lock.
[[nodiscard]] std::expected<std::optional<store::DeviceAuth>, ApiError> device_check_blocking(
    ServerState state, Uuid device_id);

// The phone's device key, derived once per stored public key text and kept. Takes the key
// cache's mutex (held through the derivation, so that a second request waits and finds the key).
[[nodiscard]] std::expected<crypto::Key32, ApiError> device_key_cache(const ServerState& state,
                                                                      const Uuid& device_id,
                                                                      std::string_view public_key);

struct AuthHeaders {
  Uuid device_id{};
  std::string device_text;
  std::array<std::uint8_t, crypto::kEnvelopeOverhead> stamp{};
};
[[nodiscard]] std::expected<AuthHeaders, ApiError> parse_auth_headers(const http::Headers& headers);

// /v2/uploads/{upload id}/chunks/{index}, written canonically.
struct ChunkPath {
  Uuid upload_id{};
  std::string upload_id_text;
  std::uint64_t index = 0;
  std::string index_text;
};
[[nodiscard]] std::optional<ChunkPath> parse_chunk_path(std::string_view path);

// At least 4 bytes, under "/v2/", no final "/", no "//", no upper-case ASCII letter, and a
// canonical chunk path when it holds "/chunks/".
[[nodiscard]] bool is_canonical_path(std::string_view path);

// Notes that the phone was heard from now. Takes the contact-times mutex, then (after releasing
// it) the last-activity mutex.
void record_phone_contact(const ServerState& state, const Uuid& device_id);

}  // namespace glimmerbox_core::server::sealing
