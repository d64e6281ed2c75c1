#include "core/src/server/phone_api/sealing.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/src/base/try.h"
#include "core/src/hash.h"
#include "core/src/layout.h"
#include "core/src/log.h"
#include "core/src/rfc3339.h"
#include "core/src/server/phone_api/answers.h"
#include "core/src/server/phone_api/body_budget.h"
#include "core/src/server/phone_api/protocol.h"
#include "core/src/server/store/derived.h"

namespace glimmerbox_core::server::sealing {
namespace {

constexpr std::string_view kUploadsPrefix = "/v2/uploads/";
constexpr std::string_view kChunksSegment = "/chunks/";

// A canonical path's parts: a chunk path's, read whole; none for every other path.
struct CanonicalPath {
  std::optional<ChunkPath> chunk;
};

// None when the path isn't canonical (see is_canonical_path). A path that holds "/chunks/" is
// canonical only as a chunk path written canonically, and is read here, once.
std::optional<CanonicalPath> canonical_path(std::string_view path) {
  if (path.size() < 4 || !path.starts_with(protocol::kPathPrefix) || path.ends_with('/') ||
      path.find("//") != std::string_view::npos) {
    return std::nullopt;
  }
  if (std::any_of(path.begin(), path.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return std::nullopt;
  }
  if (path.find(kChunksSegment) == std::string_view::npos) {
    return CanonicalPath{};
  }
  std::optional<ChunkPath> chunk = parse_chunk_path(path);
  if (!chunk) {
    return std::nullopt;
  }
  return CanonicalPath{std::move(chunk)};
}

// The path step, before any header is read: a query, even an empty one, isn't canonical either.
ApiResult<CanonicalPath> read_path(const http::Request& request, std::string_view path) {
  std::optional<CanonicalPath> canonical = request.head.query ? std::nullopt : canonical_path(path);
  if (!canonical) {
    return std::unexpected(ApiError::bad_request(std::string(kNotCanonical)));
  }
  return *std::move(canonical);
}

bool is_library_unavailable(const ApiError& error) {
  return error.code() == ApiError::library_unavailable("").code();
}

// An answer that goes out unsealed, to whoever sent the request: a library_unavailable one says
// only kLibraryUnavailablePlain, whichever step refused (lock_store's reason, the device check's
// store error, the identity check). Its full text is in the log already (the library check warns
// with it when the library goes away or can't be reopened) and reaches known phones sealed.
http::Response plain_answer(ApiError error) {
  if (is_library_unavailable(error)) {
    return error_answer(ApiError::library_unavailable(std::string(kLibraryUnavailablePlain)));
  }
  return error_answer(std::move(error));
}

// The phone's row as the device check found it; with the library closed, as the device states
// last knew it, the library's error then deferred.
struct CheckedDevice {
  store::DeviceAuth auth;
  std::optional<ApiError> deferred;
};

// The fresh row replaces the phone's entry in the device states, keeping the entry's name.
// Takes the device-states mutex.
void remember_device(const ServerState& state, const Uuid& device_id,
                     const store::DeviceAuth& device) {
  std::lock_guard lock(state.device_states->mutex);
  auto& devices = state.device_states->devices;
  const auto found = devices.find(device_id);
  if (found == devices.end()) {
    devices.emplace(device_id, store::KnownDevice{device_id, device, std::nullopt});
  } else {
    found->second.auth = device;
  }
}

// What the device check's answer means for the request: no usable row is unauthorized; a row is
// kept in the device states; a closed library leaves a phone that the device states know to go
// on with its error deferred; any other error is the answer. Takes the device-states mutex.
ApiResult<CheckedDevice> device_from_check(const ServerState& state, const Uuid& device_id,
                                           ApiResult<std::optional<store::DeviceAuth>> checked) {
  if (checked) {
    if (!*checked) {
      return std::unexpected(ApiError::unauthorized());
    }
    remember_device(state, device_id, **checked);
    return CheckedDevice{**std::move(checked), std::nullopt};
  }
  ApiError error = std::move(checked).error();
  if (!is_library_unavailable(error)) {
    return std::unexpected(std::move(error));
  }
  std::optional<store::KnownDevice> known = device_entry(state, device_id);
  if (!known) {
    return std::unexpected(std::move(error));
  }
  return CheckedDevice{std::move(known->auth), std::move(error)};
}

// The device check, on the blocking pool: it takes the store lock and reads the index.
http::Task<ApiResult<CheckedDevice>> check_device(const ServerState& state, Uuid device_id) {
  auto job = [state, device_id] { return device_check_blocking(state, device_id); };
  auto checked = co_await http::run_blocking(state.runtime->blocking(), std::move(job));
  if (!checked) {
    co_return std::unexpected(
        ApiError::internal(fmt::format("auth lookup failed: {}", checked.error().message)));
  }
  co_return device_from_check(state, device_id, *std::move(checked));
}

// The phone a request comes from, with its device key; its stamp not yet opened.
struct Phone {
  AuthHeaders auth;
  store::DeviceAuth device;
  crypto::Key32 key;
  std::optional<ApiError> deferred;
};

// The two headers, the phone's row and its device key. Their refusals go out plain: there is no
// key to seal them with yet.
http::Task<ApiResult<Phone>> identify(const ServerState& state, const http::Headers& headers) {
  AuthHeaders auth = GX_CO_TRY(parse_auth_headers(headers));
  ApiResult<CheckedDevice> checked = co_await check_device(state, auth.device_id);
  CheckedDevice device = GX_CO_TRY(std::move(checked));
  crypto::Key32 key = GX_CO_TRY(device_key_cache(state, auth.device_id, device.auth.public_key));
  co_return Phone{std::move(auth), std::move(device.auth), std::move(key),
                  std::move(device.deferred)};
}

// The stamp's nonce, which binds the answer to this request.
std::string stamp_nonce_hex(const AuthHeaders& auth) {
  return hash::to_hex(std::span<const std::uint8_t>(auth.stamp).first(crypto::kNonceSize));
}

bool stamp_opens(const Phone& phone, std::string_view method, std::string_view path) {
  const std::string stamp_ad = protocol::stamp_string(phone.auth.device_text, method, path);
  return crypto::open_envelope(phone.key, phone.auth.stamp, hash::bytes_of(stamp_ad)).has_value();
}

// A refusal by what the phone's row and stamp say: sealed ones drain the body first.
struct Refusal {
  ApiError error;
  bool sealed;
};

// The routes that go on with the library closed: the info route reports it as away, the debug
// log never uses it, and a verification is followed (its results then say the library couldn't
// be read) or refused for its own limits first.
bool answers_while_closed(std::string_view path) {
  return path == protocol::kInfoPath || path == protocol::kDebugLogsPath ||
         path.starts_with(protocol::kVerificationsPrefix);
}

// What the phone's row and stamp allow, in this order: a removed phone is told so even when its
// stamp is wrong; the stamp must open; a phone still waiting to be allowed is told so; the phone
// is heard from; with the library closed only the routes of answers_while_closed go on. Takes the
// contact-times and last-activity mutexes.
std::optional<Refusal> admit(const ServerState& state, const Phone& phone, std::string_view method,
                             std::string_view path) {
  if (phone.device.revoked) {
    return Refusal{ApiError::device_revoked(), true};
  }
  if (!stamp_opens(phone, method, path)) {
    return Refusal{ApiError::unauthorized(), false};
  }
  if (phone.device.pending) {
    return Refusal{ApiError::pairing_pending(), true};
  }
  // Heard from: only now that its stamp opened.
  record_phone_contact(state, phone.auth.device_id);
  if (phone.deferred && !answers_while_closed(path)) {
    return Refusal{*phone.deferred, true};
  }
  return std::nullopt;
}

// What a body declared longer than its route's limit is told: the route's own refusal where its
// record has a limit of its own, else the general one. The debug log route refuses every batch
// alike while debug logging is off, whatever its size.
ApiError body_too_large(const ServerConfig& config, std::string_view method,
                        std::string_view path) {
  constexpr std::string_view kAssetsPrefix = "/v2/assets/";
  if (path == protocol::kDebugLogsPath) {
    return config.phone_logs_dir ? ApiError::too_large("log batch too large")
                                 : ApiError::not_found("debug logging is disabled");
  }
  if (method == "PUT" && path.starts_with(kAssetsPrefix)) {
    const std::string_view rest = path.substr(kAssetsPrefix.size());
    if (rest.find('/') == std::string_view::npos) {
      return ApiError::too_large("manifest exceeds max_manifest_bytes");
    }
    if (rest.find("/derived/") != std::string_view::npos) {
      return ApiError::too_large(
          fmt::format("a derived file may be at most {} bytes", store::kMaxDerivedPackBytes));
    }
  }
  return ApiError::too_large("request body too large");
}

// What a body is sealed to. On a chunk path: the path's upload id and index and X-GX-Chunk-Size,
// which must be a canonical decimal; those three are kept for the chunk route. On any other path:
// the method and the path.
struct BodyBinding {
  std::string associated_data;
  std::optional<ChunkRequest> chunk;
};

ApiResult<BodyBinding> body_binding(const http::RequestHead& head, std::string_view device_text,
                                    const CanonicalPath& canonical, std::string_view path) {
  if (!canonical.chunk) {
    return BodyBinding{protocol::body_string(device_text, head.method, path), std::nullopt};
  }
  const std::optional<std::string_view> size_text = head.headers.find(protocol::kChunkSizeHeader);
  const std::optional<std::uint64_t> size = size_text && protocol::is_visible_ascii(*size_text)
                                                ? protocol::parse_canonical_decimal(*size_text)
                                                : std::nullopt;
  if (!size) {
    return std::unexpected(ApiError::bad_request("X-GX-Chunk-Size must be a decimal number"));
  }
  const ChunkPath& chunk = *canonical.chunk;
  return BodyBinding{
      protocol::chunk_body_string(device_text, chunk.upload_id_text, chunk.index_text, *size_text),
      ChunkRequest{chunk.upload_id, chunk.index, *size}};
}

// The body of a PUT or POST: its length first (against the route's limit), then the envelope,
// whose plaintext becomes the request's body. A chunk's envelope is left unread for the chunk
// route, which opens it as it streams. Gives a chunk upload's parts. Every refusal goes out
// sealed.
//
// Every body's declared length is taken from the server's body budget before a byte of it is
// read: while the budget has no room the request waits with its body left in the socket. `lease`
// holds what was taken; the caller keeps it until the answer is done, since a chunk's body is
// read by the handler, and any other's plaintext (and what the handler makes of it) lives until
// then.
http::Task<ApiResult<std::optional<ChunkRequest>>> open_body(
    http::Request& request, const ServerState& state, const Phone& phone,
    const CanonicalPath& canonical, std::string_view path, std::uint64_t limit,
    std::optional<BodyBudget::Lease>& lease) {
  const std::uint64_t length = GX_CO_TRY(check_body_length(*state.config, request.head, limit));
  lease.emplace(co_await state.chunk_bodies->acquire(length));
  if (canonical.chunk) {
    BodyBinding binding =
        GX_CO_TRY(body_binding(request.head, phone.auth.device_text, canonical, path));
    auto opener =
        crypto::EnvelopeOpener::create(phone.key, hash::bytes_of(binding.associated_data), length);
    if (!opener) {
      co_await request.body().drain(length);
      co_return std::unexpected(ApiError::bad_seal());
    }
    request.extensions.insert(SealedChunkBody{*std::move(opener)});
    co_return std::move(binding.chunk);
  }
  auto body = co_await request.body().read_all(limit);
  if (!body) {
    co_return std::unexpected(
        ApiError::bad_request(fmt::format("couldn't read the body: {}", body.error().message)));
  }
  BodyBinding binding =
      GX_CO_TRY(body_binding(request.head, phone.auth.device_text, canonical, path));
  auto opened = crypto::open_envelope(phone.key, hash::bytes_of(*body),
                                      hash::bytes_of(binding.associated_data));
  if (!opened) {
    co_return std::unexpected(ApiError::bad_seal());
  }
  std::string plaintext(opened->begin(), opened->end());
  request.head.headers.set("content-length", fmt::format("{}", plaintext.size()));
  request.body().replace(std::move(plaintext));
  co_return std::move(binding.chunk);
}

// What a refusal after the device key is known needs to be sealed.
struct Sealer {
  std::string device_text;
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

http::Task<http::Response> authenticate(ServerState state, http::Request& request,
                                        const http::Handler& next) {
  // The path (an empty one counts as "/"), before any header is read.
  const std::string path = request.head.path.empty() ? "/" : request.head.path;
  const ApiResult<CanonicalPath> canonical = read_path(request, path);
  if (!canonical) {
    co_return plain_answer(canonical.error());
  }

  // The two headers, the phone's row and its device key.
  ApiResult<Phone> phone = co_await identify(state, request.head.headers);
  if (!phone) {
    co_return plain_answer(std::move(phone).error());
  }
  const Sealer sealer{phone->auth.device_text, &phone->key, request.head.method, path,
                      stamp_nonce_hex(phone->auth)};
  // The route's own limit, set by the router.
  const std::uint64_t limit = request.body_limit;

  // What the phone's row and stamp allow.
  if (std::optional<Refusal> refusal = admit(state, *phone, request.head.method, path)) {
    if (!refusal->sealed) {
      co_return plain_answer(std::move(refusal->error));
    }
    co_await request.body().drain(limit);
    co_return sealer.refuse(std::move(refusal->error));
  }

  // The body of a PUT or POST; every other method's goes to the handler untouched. A body's
  // share of the body budget is held until its answer is sealed, on every way out.
  std::optional<BodyBudget::Lease> body_lease;
  if (request.head.method == "PUT" || request.head.method == "POST") {
    ApiResult<std::optional<ChunkRequest>> chunk =
        co_await open_body(request, state, *phone, *canonical, path, limit, body_lease);
    if (!chunk) {
      co_return sealer.refuse(std::move(chunk).error());
    }
    if (*chunk) {
      request.extensions.insert(**chunk);
    }
  }

  // The handler, and its answer sealed whatever it is.
  request.extensions.insert(
      DeviceContext{sealer.nonce_hex, phone->auth.device_id, phone->key.clone()});
  http::Response answer = co_await next(request);
  http::Response sealed = sealer.seal(std::move(answer));
  // Whatever the handler left of the body goes before its share of the budget does.
  if (body_lease) {
    request.body().replace({});
  }
  co_return sealed;
}

}  // namespace

ApiResult<std::uint64_t> check_body_length(const ServerConfig& config,
                                           const http::RequestHead& head, std::uint64_t limit) {
  const http::Headers& headers = head.headers;
  if (headers.contains("transfer-encoding")) {
    return std::unexpected(ApiError::length_required());
  }
  const std::optional<std::string_view> length_text = headers.find("content-length");
  if (!length_text) {
    return std::unexpected(ApiError::length_required());
  }
  const std::optional<std::uint64_t> length = protocol::is_visible_ascii(*length_text)
                                                  ? http::parse_content_length(*length_text)
                                                  : std::nullopt;
  if (!length) {
    return std::unexpected(ApiError::bad_request("Content-Length is not a number"));
  }
  if (*length > limit) {
    return std::unexpected(body_too_large(config, head.method, head.path));
  }
  return *length;
}

std::uint64_t request_body_limit(const ServerConfig& config) {
  const std::uint64_t largest =
      std::max({config.chunk_size_max, config.max_manifest_bytes, config.max_log_batch_bytes});
  return std::max(largest, kBodyLimitFloor) + crypto::kEnvelopeOverhead;
}

http::Middleware sealing_middleware(ServerState state) {
  return [state = std::move(state)](http::Request& request, const http::Handler& next) {
    return authenticate(state, request, next);
  };
}

std::expected<http::Response, CryptoError> seal_answer(http::Response response,
                                                       const crypto::Key32& key,
                                                       std::string_view associated_data) {
  const std::vector<std::uint8_t> sealed = GX_TRY(
      crypto::seal_envelope(key, hash::bytes_of(response.body), hash::bytes_of(associated_data)));
  response.body.assign(sealed.begin(), sealed.end());
  response.headers.set("content-type", std::string(protocol::kSealedContentType));
  response.headers.set("content-length", fmt::format("{}", response.body.size()));
  return response;
}

http::Response seal_response(http::Response response, std::string_view device_id,
                             const crypto::Key32& key, std::string_view method,
                             std::string_view path, std::string_view stamp_nonce_hex) {
  const std::string ad =
      protocol::answer_string(device_id, method, path, response.status, stamp_nonce_hex);
  auto sealed = seal_answer(std::move(response), key, ad);
  if (!sealed) {
    log::error(kLogTarget, fmt::format("couldn't seal a response: {}", display(sealed.error())));
    http::Response failed;
    failed.status = 500;
    return failed;
  }
  return *std::move(sealed);
}

std::expected<std::optional<store::DeviceAuth>, ApiError> device_check_blocking(ServerState state,
                                                                                Uuid device_id) {
  // The device states follow every change of a phone's row before its answer: a phone they
  // hold is answered without the store lock.
  if (std::optional<store::DeviceAuth> cached = current_device(state, device_id)) {
    return cached;
  }
  std::optional<ApiError> failure;
  {
    const StoreGuard guard = GX_TRY(lock_store(state));
    auto checked = store_of(guard).check_device(device_id);
    if (checked) {
      return checked;
    }
    failure = std::move(checked).error();
  }
  // A store failure may come from a library folder that no longer holds this library: then
  // that is the answer. The layout is copied under the store lock, released above first.
  const layout::LibraryLayout layout = opened_library(state);
  GX_TRY(layout::check_library_identity(layout));
  return std::unexpected(*std::move(failure));
}

std::expected<crypto::Key32, ApiError> device_key_cache(const ServerState& state,
                                                        const Uuid& device_id,
                                                        std::string_view public_key) {
  std::lock_guard lock(state.device_keys->mutex);
  auto& entries = state.device_keys->entries;
  if (const auto found = entries.find(device_id);
      found != entries.end() && found->second.public_key == public_key) {
    return found->second.key.clone();
  }
  const std::string device_text = uuid_text(device_id);
  auto shared = crypto::ecdh_p256(*state.identity, public_key);
  if (!shared) {
    return std::unexpected(ApiError::internal(
        fmt::format("stored key of {}: {}", device_text, display(shared.error()))));
  }
  const std::string salt = uuid_text(state.library_id);
  const std::string info = std::string(protocol::kDeviceKeyInfoPrefix) + device_text;
  crypto::Key32 key = crypto::hkdf_sha256(*shared, hash::bytes_of(salt), hash::bytes_of(info));
  crypto::Key32 copy = key.clone();
  entries.insert_or_assign(device_id,
                           DeviceKeyCache::Entry{std::string(public_key), std::move(key)});
  return copy;
}

std::expected<AuthHeaders, ApiError> parse_auth_headers(const http::Headers& headers) {
  const std::optional<std::string_view> device = headers.find(protocol::kDeviceHeader);
  if (!device || !protocol::is_visible_ascii(*device)) {
    return std::unexpected(ApiError::unauthorized());
  }
  const std::optional<Uuid> id = parse_uuid(*device);
  if (!id || uuid_text(*id) != *device) {
    return std::unexpected(ApiError::bad_request("X-GX-Device must be a lowercase UUID"));
  }
  const std::optional<std::string_view> auth = headers.find(protocol::kAuthHeader);
  if (!auth || !protocol::is_visible_ascii(*auth)) {
    return std::unexpected(ApiError::unauthorized());
  }
  const std::optional<std::vector<std::uint8_t>> stamp = hash::decode_hex(*auth);
  if (!stamp || stamp->size() != crypto::kEnvelopeOverhead) {
    return std::unexpected(ApiError::bad_request("X-GX-Auth must be 56 lowercase hex characters"));
  }
  AuthHeaders out;
  out.device_id = *id;
  out.device_text = std::string(*device);
  std::copy(stamp->begin(), stamp->end(), out.stamp.begin());
  return out;
}

std::optional<ChunkPath> parse_chunk_path(std::string_view path) {
  if (path.size() <= 11 || !path.starts_with(kUploadsPrefix)) {
    return std::nullopt;
  }
  const std::string_view rest = path.substr(kUploadsPrefix.size());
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
  return canonical_path(path).has_value();
}

void record_phone_contact(const ServerState& state, const Uuid& device_id) {
  {
    std::lock_guard lock(state.contact_times->mutex);
    state.contact_times->times.insert_or_assign(device_id, now_rfc3339());
  }
  std::lock_guard lock(state.last_phone_activity->mutex);
  state.last_phone_activity->at = std::chrono::steady_clock::now();
}

}  // namespace glimmerbox_core::server::sealing
