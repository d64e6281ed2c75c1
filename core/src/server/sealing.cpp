/*
 * Proves which phone sent a request, opens its sealed body and seals the answer. The middleware
 * checks the path and the two headers, looks up the phone's row, gets its key and opens the stamp,
 * and only then reads a PUT or POST body and calls the handler. Refusals before the key is known
 * go out in the clear, as does the one for a wrong stamp; later ones are sealed. Remembered
 * phones, derived keys and contact times are shared between requests, each under its own mutex.
 * Remembered rows let a known phone be recognised while the library is closed.
 */
#include "core/src/server/sealing.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/src/hash.h"
#include "core/src/layout.h"
#include "core/src/log.h"
#include "core/src/rfc3339.h"
#include "core/src/server/answers.h"
#include "core/src/server/protocol.h"

namespace glimmerbox_core::server::sealing {
namespace {

constexpr std::string_view kUploadsPrefix = "/v2/uploads/";
constexpr std::string_view kChunksSegment = "/chunks/";

// What a refusal after the device key is known needs to be sealed.
struct Sealer {
  std::string device_text;
  // Points at the key in the frame of authenticate, so a Sealer must not outlive that call.
  const crypto::Key32* key;
  std::string method;
  std::string path;
  std::string nonce_hex;

  [[nodiscard]] http::Response seal(http::Response response) const {
    return seal_response(std::move(response), device_text, *key, method, path, nonce_hex);
  }
  [[nodiscard]] http::Response refuse(ApiError error) const {
    return seal(error_answer(std::move(error)));
  }
};

// A coroutine: `state` is taken by value to last across its waits, while `request` and `next` are
// references the caller must keep alive until the task ends. The order of the steps decides what
// an unproven sender can learn and which answers can be sealed.
http::Task<http::Response> authenticate(ServerState state, http::Request& request,
                                        const http::Handler& next) {
  // The path, before any header is read.
  const std::string path = request.head.path.empty() ? "/" : request.head.path;
  // Stamps, bodies and answers are bound to the path alone, so a query would go unprotected and is
  // refused. An empty path became "/", which is too short to pass.
  if (request.head.query || !is_canonical_path(path)) {
    co_return error_answer(ApiError::bad_request(std::string(kNotCanonical)));
  }

  // The two headers.
  auto auth = parse_auth_headers(request.head.headers);
  if (!auth) {
    co_return error_answer(std::move(auth).error());
  }

  // The phone's row, on the blocking pool: it takes the store lock and reads the index.
  auto job = [state, id = auth->device_id] { return device_check_blocking(state, id); };
  auto checked = co_await http::run_blocking(state.runtime->blocking(), std::move(job));
  // Three results are nested here: whether the job ran, whether the lookup worked, and whether the
  // phone has a row. An unknown phone is a successful lookup without a row and gets the plain
  // unauthorized answer.
  if (!checked) {
    co_return error_answer(
        ApiError::internal(fmt::format("auth lookup failed: {}", checked.error().message)));
  }
  std::optional<ApiError> deferred;
  store::DeviceAuth device;
  if (checked->has_value()) {
    if (!checked->value()) {
      co_return error_answer(ApiError::unauthorized());
    }
    device = *checked->value();
    // Remembers the row for times when the library is closed. For a phone already known just the
    // auth part is replaced, keeping the rest of its entry. The lock ends with this branch, before
    // the next co_await.
    std::lock_guard lock(state.device_states->mutex);
    auto& devices = state.device_states->devices;
    const auto found = devices.find(auth->device_id);
    if (found == devices.end()) {
      devices.emplace(auth->device_id, store::KnownDevice{auth->device_id, device, std::nullopt});
    } else {
      found->second.auth = device;
    }
  } else {
    ApiError error = std::move(*checked).error();
    // Only a closed library lets the request go on, and only for a phone remembered from an
    // earlier lookup. Other store errors are final.
    if (error.code() != ApiError::library_unavailable("").code()) {
      co_return error_answer(std::move(error));
    }
    std::optional<store::KnownDevice> known = device_entry(state, auth->device_id);
    if (!known) {
      co_return error_answer(std::move(error));
    }
    device = known->auth;
    // Kept for later: the stamp must open before the phone is told, under seal, that the library
    // is away.
    deferred = std::move(error);
  }

  // The device key.
  auto key = device_key_cache(state, auth->device_id, device.public_key);
  if (!key) {
    co_return error_answer(std::move(key).error());
  }

  // The stamp's nonce binds the answer to this request.
  const std::span<const std::uint8_t> stamp(auth->stamp);
  // The nonce is the front part of the stamp. The Sealer takes the address of `key`, so `key`
  // mustn't be moved from or replaced after this.
  const Sealer sealer{auth->device_text, &*key, request.head.method, path,
                      hash::to_hex(stamp.first(crypto::kNonceSize))};
  const std::uint64_t limit = request_body_limit(*state.config);

  // A removed phone is told so even when its stamp is wrong.
  if (device.revoked) {
    co_await request.body().drain(limit);
    co_return sealer.refuse(ApiError::device_revoked());
  }

  // The stamp.
  const std::string stamp_ad = protocol::stamp_string(auth->device_text, request.head.method, path);
  // A stamp is exactly as long as an envelope's overhead, so it carries no content: opening it
  // just proves that the sender holds the key and meant this device, method and path. A failure is
  // answered unsealed.
  if (!crypto::open_envelope(*key, stamp, hash::bytes_of(stamp_ad))) {
    co_return error_answer(ApiError::unauthorized());
  }

  // A phone still waiting to be allowed.
  if (device.pending) {
    // Reached after the stamp opened, so someone without the key can't learn that this phone is
    // waiting.
    co_await request.body().drain(limit);
    co_return sealer.refuse(ApiError::pairing_pending());
  }

  // Heard from: only now that its stamp opened.
  record_phone_contact(state, auth->device_id);

  // With the library closed only the info route goes on (it reports the library as away).
  if (deferred && path != protocol::kInfoPath) {
    co_await request.body().drain(limit);
    co_return sealer.refuse(*std::move(deferred));
  }

  // The body of a PUT or POST: its length first, then the envelope.
  const std::string& method = request.head.method;
  // Requests with other methods go on to the handler with their body untouched.
  if (method == "PUT" || method == "POST") {
    const http::Headers& headers = request.head.headers;
    // Tested first, so a request that also gives a Content-Length is still refused.
    if (headers.contains("transfer-encoding")) {
      co_return sealer.refuse(ApiError::length_required());
    }
    const std::optional<std::string_view> length_text = headers.find("content-length");
    if (!length_text) {
      co_return sealer.refuse(ApiError::length_required());
    }
    const std::optional<std::uint64_t> length = protocol::is_visible_ascii(*length_text)
                                                    ? http::parse_content_length(*length_text)
                                                    : std::nullopt;
    if (!length) {
      co_return sealer.refuse(ApiError::bad_request("Content-Length is not a number"));
    }
    // The limit already includes the envelope's overhead, so a body of exactly this length is
    // accepted. Testing the declared length first refuses a larger one before it is read.
    if (*length > limit) {
      co_return sealer.refuse(ApiError::too_large("request body too large"));
    }
    auto body = co_await request.body().read_all(limit);
    if (!body) {
      co_return sealer.refuse(
          ApiError::bad_request(fmt::format("couldn't read the body: {}", body.error().message)));
    }
    std::string body_ad;
    // A chunk is bound to its upload, index and declared size, another body to its method and
    // path. Changing the size header on the way therefore makes the envelope fail to open. The
    // header's text goes in exactly as sent, so both sides must write the number alike.
    if (const std::optional<ChunkPath> chunk = parse_chunk_path(path)) {
      const std::optional<std::string_view> size_text = headers.find(protocol::kChunkSizeHeader);
      if (!size_text || !protocol::is_visible_ascii(*size_text) ||
          !protocol::parse_canonical_decimal(*size_text)) {
        co_return sealer.refuse(ApiError::bad_request("X-GX-Chunk-Size must be a decimal number"));
      }
      body_ad = protocol::chunk_body_string(auth->device_text, chunk->upload_id_text,
                                            chunk->index_text, *size_text);
    } else {
      body_ad = protocol::body_string(auth->device_text, method, path);
    }
    auto opened = crypto::open_envelope(*key, hash::bytes_of(*body), hash::bytes_of(body_ad));
    if (!opened) {
      co_return sealer.refuse(ApiError::bad_seal());
    }
    std::string plaintext(opened->begin(), opened->end());
    // The handler sees the opened body, so the length has to match it: with 28 bytes of overhead,
    // a 1028-byte envelope becomes 1000. This is set before the text is moved away.
    request.head.headers.set("content-length", fmt::format("{}", plaintext.size()));
    request.body().replace(std::move(plaintext));
  }

  // The handler, and its answer sealed whatever it is.
  request.extensions.insert(DeviceContext{sealer.nonce_hex, auth->device_id, key->clone()});
  http::Response answer = co_await next(request);
  co_return sealer.seal(std::move(answer));
}

}  // namespace

std::uint64_t request_body_limit(const ServerConfig& config) {
  const std::uint64_t largest =
      std::max({config.chunk_size_max, config.max_manifest_bytes, config.max_log_batch_bytes});
  // The limit applies to the sealed body, so the overhead is added last; a plaintext of the
  // largest configured size still fits.
  return std::max(largest, kBodyLimitFloor) + crypto::kEnvelopeOverhead;
}

// Each call copies the state into the coroutine, so a running request doesn't depend on this
// closure.
http::Middleware sealing_middleware(ServerState state) {
  return [state = std::move(state)](http::Request& request, const http::Handler& next) {
    return authenticate(state, request, next);
  };
}

// Takes the response by value and replaces its body, type and length; status and other headers
// stay readable. On failure the original response is gone and the caller has to build another.
std::expected<http::Response, CryptoError> seal_answer(http::Response response,
                                                       const crypto::Key32& key,
                                                       std::string_view associated_data) {
  auto sealed =
      crypto::seal_envelope(key, hash::bytes_of(response.body), hash::bytes_of(associated_data));
  if (!sealed) {
    return std::unexpected(sealed.error());
  }
  response.body.assign(sealed->begin(), sealed->end());
  response.headers.set("content-type", std::string(protocol::kSealedContentType));
  response.headers.set("content-length", fmt::format("{}", response.body.size()));
  return response;
}

http::Response seal_response(http::Response response, std::string_view device_id,
                             const crypto::Key32& key, std::string_view method,
                             std::string_view path, std::string_view stamp_nonce_hex) {
  // Built before the response is moved, since it reads the status. That ties the status to the
  // seal: a 404 passed on as a 200 wouldn't open.
  const std::string ad =
      protocol::answer_string(device_id, method, path, response.status, stamp_nonce_hex);
  auto sealed = seal_answer(std::move(response), key, ad);
  if (!sealed) {
    log::error(kLogTarget, fmt::format("couldn't seal a response: {}", display(sealed.error())));
    // Nothing of the handler's answer is sent in the clear: the phone gets an empty, unsealed 500.
    http::Response failed;
    failed.status = 500;
    return failed;
  }
  return *std::move(sealed);
}

// Blocks on the store lock and the index, so it belongs on the blocking pool. A value without a
// row means an unknown phone; an error means the question couldn't be answered.
std::expected<std::optional<store::DeviceAuth>, ApiError> device_check_blocking(ServerState state,
                                                                                Uuid device_id) {
  std::optional<ApiError> failure;
  {
    auto guard = lock_store(state);
    if (!guard) {
      return std::unexpected(std::move(guard).error());
    }
    auto checked = store_of(*guard).check_device(device_id);
    if (checked) {
      return checked;
    }
    failure = std::move(checked).error();
  }
  // A store failure may come from a library folder that no longer holds this library: then
  // that is the answer. The layout is copied under the store lock, released above first.
  const layout::LibraryLayout layout = opened_library(state);
  // A failed identity check replaces the store's own error. If the folder is still the right one,
  // the first error is returned.
  if (CoreResult<void> identity = layout::check_library_identity(layout); !identity) {
    return std::unexpected(ApiError::from_store_error(std::move(identity).error()));
  }
  return std::unexpected(*std::move(failure));
}

std::expected<crypto::Key32, ApiError> device_key_cache(const ServerState& state,
                                                        const Uuid& device_id,
                                                        std::string_view public_key) {
  // Held through the derivation as well, so simultaneous requests from one phone derive its key
  // once; requests from others wait meanwhile.
  std::lock_guard lock(state.device_keys->mutex);
  auto& entries = state.device_keys->entries;
  // The entry must also match the public key in the row. A phone paired again with a new key
  // therefore gets a fresh derivation, which replaces the old entry below.
  if (const auto found = entries.find(device_id);
      found != entries.end() && found->second.public_key == public_key) {
    return found->second.key.clone();
  }
  const std::string device_text = uuid_text(device_id);
  // A stored key that can't be used gives an internal error and leaves the cache as it was.
  auto shared = crypto::ecdh_p256(*state.identity, public_key);
  if (!shared) {
    return std::unexpected(ApiError::internal(
        fmt::format("stored key of {}: {}", device_text, display(shared.error()))));
  }
  // The library id and the device id both enter the derivation, so the same key pair gives
  // different keys in another library or under another device id. The phone has to use the same
  // inputs, so a change here breaks existing pairings.
  const std::string salt = uuid_text(state.library_id);
  const std::string info = std::string(protocol::kDeviceKeyInfoPrefix) + device_text;
  crypto::Key32 key = crypto::hkdf_sha256(*shared, hash::bytes_of(salt), hash::bytes_of(info));
  crypto::Key32 copy = key.clone();
  entries.insert_or_assign(device_id,
                           DeviceKeyCache::Entry{std::string(public_key), std::move(key)});
  return copy;
}

// A missing or unprintable header counts as unauthorized, a readable one in the wrong form as a
// bad request.
std::expected<AuthHeaders, ApiError> parse_auth_headers(const http::Headers& headers) {
  const std::optional<std::string_view> device = headers.find(protocol::kDeviceHeader);
  if (!device || !protocol::is_visible_ascii(*device)) {
    return std::unexpected(ApiError::unauthorized());
  }
  const std::optional<Uuid> id = parse_uuid(*device);
  // Writing the id out again and comparing rejects other spellings, such as uppercase. The text
  // has to be exact because it goes into the strings that stamps and seals are bound to.
  if (!id || uuid_text(*id) != *device) {
    return std::unexpected(ApiError::bad_request("X-GX-Device must be a lowercase UUID"));
  }
  const std::optional<std::string_view> auth = headers.find(protocol::kAuthHeader);
  if (!auth || !protocol::is_visible_ascii(*auth)) {
    return std::unexpected(ApiError::unauthorized());
  }
  const std::optional<std::vector<std::uint8_t>> stamp = hash::decode_hex(*auth);
  // The 56 hex characters give 28 bytes. The size has to be right before the copy into out.stamp
  // below.
  if (!stamp || stamp->size() != crypto::kEnvelopeOverhead) {
    return std::unexpected(ApiError::bad_request("X-GX-Auth must be 56 lowercase hex characters"));
  }
  AuthHeaders out;
  out.device_id = *id;
  out.device_text = std::string(*device);
  std::copy(stamp->begin(), stamp->end(), out.stamp.begin());
  return out;
}

// Splits a path such as /v2/uploads/<id>/chunks/7 into the id and 7, each kept as text and as a
// value. The text is what the chunk's seal is bound to.
std::optional<ChunkPath> parse_chunk_path(std::string_view path) {
  if (path.size() <= 11 || !path.starts_with(kUploadsPrefix)) {
    return std::nullopt;
  }
  const std::string_view rest = path.substr(kUploadsPrefix.size());
  // Splits at the first match, so whatever follows must be the index alone; "7/chunks/8" isn't a
  // number and gives none.
  const std::size_t split = rest.find(kChunksSegment);
  if (split == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view id_text = rest.substr(0, split);
  const std::string_view index_text = rest.substr(split + kChunksSegment.size());
  const std::optional<Uuid> id = parse_uuid(id_text);
  if (!id || uuid_text(*id) != id_text) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> index = protocol::parse_canonical_decimal(index_text);
  if (!index) {
    return std::nullopt;
  }
  return ChunkPath{*id, std::string(id_text), *index, std::string(index_text)};
}

bool is_canonical_path(std::string_view path) {
  if (path.size() < 4 || !path.starts_with(protocol::kPathPrefix) || path.ends_with('/') ||
      path.find("//") != std::string_view::npos) {
    return false;
  }
  if (std::any_of(path.begin(), path.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return false;
  }
  // A path containing the chunks segment must be a chunk path in full. Without this, a misspelt
  // one would reach the body step and be bound as an ordinary path.
  return path.find(kChunksSegment) == std::string_view::npos || parse_chunk_path(path).has_value();
}

void record_phone_contact(const ServerState& state, const Uuid& device_id) {
  {
    // The two locks are taken one after the other, not nested, so this sets no lock order for
    // other code to follow.
    std::lock_guard lock(state.contact_times->mutex);
    state.contact_times->times.insert_or_assign(device_id, now_rfc3339());
  }
  std::lock_guard lock(state.last_phone_activity->mutex);
  // One time for all phones together, on the steady clock, so setting the system time doesn't
  // disturb measured gaps. The time per phone above is wall-clock text.
  state.last_phone_activity->at = std::chrono::steady_clock::now();
}

}  // namespace glimmerbox_core::server::sealing
