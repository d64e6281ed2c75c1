/*
 * Plays a phone for the tests: it pairs with a desktop from the payload of an offer, then sends
 * stamped, sealed requests and opens the answers. Pairing derives a pairing key, seals the pair
 * request with it, and on a 200 derives the device key that later requests use. A request is first
 * prepared, which builds its stamp, headers and sealed body without sending anything, and then
 * sent over a transport set by the test or the phone's own HTTP client. Each envelope is bound to
 * a signing string, so both sides must build that string byte for byte alike. The options bend
 * single steps to produce faulty requests, while failures come back as text in a std::expected.
 */
#include "tests/support/simulated_phone.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <stdexcept>

#include <fmt/core.h>

#include "core/src/base/try.h"
#include "core/src/hash.h"
#include "core/src/json.h"
#include "core/src/uuid.h"
#include "tests/support/http_wire.h"

namespace glimmerbox_test {

namespace crypto = glimmerbox_core::crypto;
namespace json = glimmerbox_core::json;
using glimmerbox_core::hash::bytes_of;
using glimmerbox_core::hash::to_hex;

namespace phone_protocol {

namespace {

// Joins the parts with newlines and leaves none at the end. An empty part after the first keeps
// its line, so "a", "", "b" gives "a\n\nb" and later fields don't move up. The parts aren't
// escaped.
std::string lines(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const auto part : parts) {
    if (!out.empty()) {
      out += '\n';
    }
    out += part;
  }
  return out;
}

}  // namespace

// The path goes in without the query that the options add, as that is appended to the request's
// target only.
std::string stamp_string(std::string_view device_id, std::string_view method,
                         std::string_view path) {
  return lines({kMarker, kStampRole, device_id, method, path});
}

// Differs from the stamp's string in its role line alone, which ties an envelope to its purpose
// even when device, method and path are the same.
std::string body_string(std::string_view device_id, std::string_view method,
                        std::string_view path) {
  return lines({kMarker, kBodyRole, device_id, method, path});
}

// Takes index and size as text, not as numbers, so that the string repeats exactly what the path
// and the header say, even when a test puts something there that is no number.
std::string chunk_body_string(std::string_view device_id, std::string_view upload_id,
                              std::string_view chunk_index, std::string_view chunk_size) {
  return lines({kMarker, kChunkBodyRole, device_id, upload_id, chunk_index, chunk_size});
}

// Names the status and the nonce of the request's stamp, so an answer opens only with the status
// it was sealed for and only for the request that it answers.
std::string answer_string(std::string_view device_id, std::string_view method,
                          std::string_view path, int status, std::string_view stamp_nonce_hex) {
  const std::string status_text = std::to_string(status);
  return lines({kMarker, kAnswerRole, device_id, method, path, status_text, stamp_nonce_hex});
}

// Names the phone by its public key, because it has no device id until the pairing answer gives it
// one.
std::string pair_string(std::string_view pair_key) {
  return lines({kMarker, kPairRole, pair_key});
}

std::string pair_answer_string(std::string_view pair_key, int status) {
  const std::string status_text = std::to_string(status);
  return lines({kMarker, kPairAnswerRole, pair_key, status_text});
}

// Splits at the first "/chunks/" after the prefix: "/v2/uploads/ab/chunks/3" gives upload_id "ab"
// and index "3". Neither part is checked, so either may be empty or malformed, and a request with
// a bad index is still sealed as a chunk.
std::optional<ChunkPath> chunk_path(std::string_view path) {
  constexpr std::string_view kPrefix = "/v2/uploads/";
  constexpr std::string_view kChunks = "/chunks/";
  if (!path.starts_with(kPrefix)) {
    return std::nullopt;
  }
  const std::string_view rest = path.substr(kPrefix.size());
  const auto split = rest.find(kChunks);
  if (split == std::string_view::npos) {
    return std::nullopt;
  }
  return ChunkPath{std::string(rest.substr(0, split)),
                   std::string(rest.substr(split + kChunks.size()))};
}

namespace {

// Runs ECDH between the phone's secret key and the desktop's public key, then HKDF over the shared
// secret with the library id and `info`. The same two keys give the same secret each time, so
// `info` is what keeps the pairing key and the device keys apart.
std::expected<crypto::Key32, std::string> derive(const crypto::SecretKey& own,
                                                 std::string_view desktop_key_hex,
                                                 std::string_view library_id,
                                                 std::string_view info) {
  auto shared = crypto::ecdh_p256(own, desktop_key_hex);
  if (!shared) {
    return std::unexpected(
        fmt::format("the desktop's key \"{}\" is not a P-256 public key", desktop_key_hex));
  }
  return crypto::hkdf_sha256(*shared, bytes_of(library_id), bytes_of(info));
}

}  // namespace

// The device id is part of the HKDF info, so the same key pair gets another key under another id.
// This is why the device key can't be derived before the id is known.
std::expected<crypto::Key32, std::string> derive_device_key(const crypto::SecretKey& own,
                                                            std::string_view desktop_key_hex,
                                                            std::string_view library_id,
                                                            std::string_view device_id) {
  const std::string info = std::string(kDeviceKeyInfoPrefix) + std::string(device_id);
  return derive(own, desktop_key_hex, library_id, info);
}

// Needs nothing that the desktop hands out during pairing, so the very first request can already
// be sealed.
std::expected<crypto::Key32, std::string> derive_pairing_key(const crypto::SecretKey& own,
                                                             std::string_view desktop_key_hex,
                                                             std::string_view library_id) {
  return derive(own, desktop_key_hex, library_id, kPairingKeyLabel);
}

}  // namespace phone_protocol

namespace {

using namespace phone_protocol;

template <typename T>
std::expected<T, std::string> read_field(const json::Json& object, std::string_view name) {
  return json::field<T>(object, name);
}

// Decides by the content type alone, whatever the status. A response without that header counts as
// unsealed, and its body is then taken as it came.
bool is_sealed(const HttpResponse& response) {
  const auto type = response.header("content-type");
  return type && equals_ignoring_case(*type, kSealedContentType);
}

std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

// The envelope (nonce, ciphertext, tag) sealed straight into the text that becomes the body, as a
// phone's upload queue does it: a chunk's bytes are never copied on their way out.
std::expected<std::string, std::string> sealed_text(const crypto::Key32& key,
                                                    std::string_view plaintext,
                                                    std::string_view associated_data) {
  // Allocated at its full size at once, so that nonce, ciphertext and tag are written in place.
  // The three spans fill it without gap or overlap only as long as kEnvelopeOverhead equals
  // kNonceSize plus kTagSize.
  std::string envelope(crypto::kEnvelopeOverhead + plaintext.size(), '\0');
  const std::span<std::uint8_t> parts(reinterpret_cast<std::uint8_t*>(envelope.data()),
                                      envelope.size());
  // A view of the envelope's first bytes: filling it puts the nonce into the body, and the seal
  // below reads it from there. It must be drawn anew for each envelope, since AES-GCM loses its
  // protection when a nonce repeats under one key.
  const auto nonce = parts.first<crypto::kNonceSize>();
  if (!crypto::random_bytes(nonce)) {
    return std::unexpected("the random generator failed");
  }
  if (!crypto::aes_256_gcm_seal(key, nonce, bytes_of(associated_data), bytes_of(plaintext),
                                parts.subspan(crypto::kNonceSize, plaintext.size()),
                                parts.last<crypto::kTagSize>())) {
    return std::unexpected("the body couldn't be sealed");
  }
  return envelope;
}

std::string upper(std::string text) {
  for (char& c : text) {
    // The cast to unsigned char is needed because std::toupper is undefined for negative values,
    // which a plain char may hold.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

std::string lower(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

// The headers and framing that every faulty-or-not body shares.
void apply_wire_faults(const WireFaults& faults, HttpRequest& request) {
  // Appended, never replacing a header already there, so a test can send the same header twice.
  for (const auto& header : faults.extra_headers) {
    request.headers.push_back(header);
  }
  request.framing = faults.framing;
  // Comes after the framing is set, because a given length overrides it: the header is sent as the
  // test wrote it, right or wrong, and the framing becomes kNone.
  if (faults.content_length) {
    request.headers.emplace_back("Content-Length", *faults.content_length);
    request.framing = BodyFraming::kNone;
  }
}

// Needs all five fields and stops at the first one it can't read, returning that field's error.
std::expected<PairReply, std::string> parse_pair_reply(std::string_view text) {
  const json::Json value = GX_TRY(json::parse(text));
  PairReply reply;
  reply.device_id = GX_TRY(read_field<std::string>(value, "device_id"));
  reply.server_id = GX_TRY(read_field<std::string>(value, "server_id"));
  reply.desktop_name = GX_TRY(read_field<std::string>(value, "desktop_name"));
  reply.replaced = GX_TRY(read_field<bool>(value, "replaced"));
  reply.pending = GX_TRY(read_field<bool>(value, "pending"));
  // The form of the ids matters beyond looks: device_id goes byte for byte into the device key's
  // derivation and into every later signing string.
  if (!glimmerbox_core::parse_uuid_strict(reply.device_id) ||
      !glimmerbox_core::parse_uuid_strict(reply.server_id)) {
    return std::unexpected("device_id and server_id must be lowercase UUIDs");
  }
  return reply;
}

// Reads the port behind the last colon of the first address, so colons within the host do no harm:
// "[::1]:8080" gives 8080. The host itself is dropped.
std::expected<std::uint16_t, std::string> port_of(const PairingPayload& payload) {
  if (payload.addresses.empty()) {
    return std::unexpected("the pairing payload lists no address and the test gave no port");
  }
  const std::string& address = payload.addresses.front();
  const auto colon = address.rfind(':');
  const auto port = colon == std::string::npos
                        ? std::nullopt
                        : http_wire::parse_decimal(std::string_view(address).substr(colon + 1));
  // Port 0 can't be connected to, and the upper bound keeps the cast below from cutting the
  // number: 65536 would otherwise become 0.
  if (!port || *port == 0 || *port > 65535) {
    return std::unexpected(fmt::format("the address \"{}\" has no port", address));
  }
  return static_cast<std::uint16_t>(*port);
}

// Throws instead of returning an error because the default constructor calls it and has no other
// way to report a failure.
crypto::SecretKey fresh_key() {
  auto key = crypto::SecretKey::generate();
  if (!key) {
    throw std::runtime_error("the random generator failed");
  }
  return *std::move(key);
}

// ---- Pairing, step by step ----

// The port that pairing goes to: the test's, else the payload's first address.
std::expected<std::uint16_t, std::string> pairing_port(const PairingPayload& payload,
                                                       const PairOptions& options) {
  // With a port from the test the payload's addresses aren't looked at, so the list may even be
  // empty.
  if (options.port) {
    return *options.port;
  }
  return port_of(payload);
}

// The sealed PairRequest, with the faults that the options ask for.
std::expected<HttpRequest, std::string> pair_request(const PairingPayload& payload,
                                                     const PairOptions& options,
                                                     const crypto::Key32& pairing_key,
                                                     const std::string& pair_key) {
  std::string plaintext;
  // Replaces the whole plaintext, so the token, name and platform options have no effect beside
  // it.
  if (options.request_json) {
    plaintext = *options.request_json;
  } else {
    json::OrderedJson request;
    request["token"] = options.token.value_or(payload.token);
    request["name"] = options.name;
    request["platform"] = options.platform;
    plaintext = json::dump_compact(request);
  }
  // Built from the same `pair_key` that the header carries, so a header value chosen by the test
  // still agrees with the sealing. Only `seal_with` makes the two differ.
  const std::string associated_data = options.seal_with.value_or(pair_string(pair_key));
  auto envelope =
      crypto::seal_envelope(pairing_key, bytes_of(plaintext), bytes_of(associated_data));
  if (!envelope) {
    return std::unexpected("the random generator failed");
  }

  HttpRequest request;
  request.method = "POST";
  request.target = std::string(kPairPath) + options.query;
  // Leaves out the header only; the body stays sealed with the string that names the key.
  if (!options.omit_pair_key) {
    request.headers.emplace_back(kPairKeyHeader, pair_key);
  }
  request.headers.emplace_back("Content-Type", kSealedContentType);
  // A raw body takes the envelope's place, while the content type still calls it sealed.
  request.body = options.raw_body.value_or(as_text(*envelope));
  apply_wire_faults(options, request);
  return request;
}

// The pairing answer with its body opened, when it came sealed, with the pairing-answer string.
std::expected<PairAnswer, std::string> open_pair_answer(HttpResponse response,
                                                        const crypto::Key32& pairing_key,
                                                        std::string_view pair_key) {
  PairAnswer answer;
  answer.sealed = is_sealed(response);
  if (answer.sealed) {
    auto opened = crypto::open_envelope(pairing_key, bytes_of(response.body),
                                        bytes_of(pair_answer_string(pair_key, response.status)));
    if (!opened) {
      return std::unexpected(
          fmt::format("the sealed pairing answer ({}) doesn't open with the pairing-answer string",
                      response.status));
    }
    answer.body = as_text(*opened);
  } else {
    answer.body = response.body;
  }
  // Moved last, since the steps above still read the response's status and body. Afterwards
  // `answer.http` keeps the body as it came over the wire and `answer.body` holds the opened text.
  answer.http = std::move(response);
  return answer;
}

// A 200's PairReply, which must have come sealed.
std::expected<PairReply, std::string> pair_reply_of(const PairAnswer& answer) {
  // A 200 in clear text is refused even if its JSON is right, because nothing would then show that
  // the sender holds the pairing key.
  if (!answer.sealed) {
    return std::unexpected("the pairing answer 200 came unsealed");
  }
  auto reply = parse_pair_reply(answer.body);
  if (!reply) {
    return std::unexpected(fmt::format("PairReply: {}", reply.error()));
  }
  return reply;
}

// Any other status's API error.
std::expected<ApiErrorBody, std::string> pair_error_of(const PairAnswer& answer) {
  // Unlike a 200, an error may come sealed or in clear text: `answer.body` is readable in both
  // cases.
  auto error = parse_api_error(answer.body);
  if (!error) {
    return std::unexpected(fmt::format("pairing answer {} is not an API error: {}",
                                       answer.http.status, error.error()));
  }
  return error;
}

// ---- A sealed request, step by step ----

// What the steps of one request share.
struct RequestParts {
  // The key, method, path and options are references and views into what the caller of `prepare`
  // passed or the phone holds, so this struct must not outlive that call. Only the device is
  // owned, as it may be a changed copy.
  const crypto::Key32& key;
  std::string device;  // the X-GX-Device value as sent, which every signing string names
  std::string_view method;
  std::string_view path;
  const RequestOptions& options;
};

// The stamp that the request carries: the options' own, or one made for the request's (or the
// options') method and path; with its tag flipped when asked.
std::expected<std::vector<std::uint8_t>, std::string> request_stamp(const RequestParts& parts) {
  const RequestOptions& options = parts.options;
  std::vector<std::uint8_t> stamp;
  // A stamp from the test is used as it is, for example to send an earlier request's stamp again.
  // The method and path options then have no effect, but tampering still applies.
  if (options.stamp) {
    stamp = *options.stamp;
  } else {
    const std::string signing =
        stamp_string(parts.device, options.stamp_method ? *options.stamp_method : parts.method,
                     options.stamp_path ? *options.stamp_path : parts.path);
    // The plaintext is empty, so the envelope holds just a nonce and a tag. The tag alone proves
    // that the sender has the key and meant this device, method and path.
    auto sealed = crypto::seal_envelope(parts.key, {}, bytes_of(signing));
    if (!sealed) {
      return std::unexpected("the random generator failed");
    }
    stamp = *std::move(sealed);
  }
  // The tag ends the envelope, so flipping a bit of the last byte leaves the nonce at the front
  // intact. An empty stamp has no last byte to flip.
  if (options.tamper_stamp && !stamp.empty()) {
    stamp.back() ^= 0x01;
  }
  return stamp;
}

// The request with its device and auth headers and its body: sealed for PUT and POST (with the
// chunk-body string and X-GX-Chunk-Size on chunk paths), as given otherwise.
std::expected<HttpRequest, std::string> sealed_request(const RequestParts& parts,
                                                       const std::string& auth,
                                                       std::string_view body) {
  const RequestOptions& options = parts.options;
  HttpRequest request;
  request.method = std::string(parts.method);
  request.target = std::string(parts.path) + options.query;
  // Leaving out the device or auth header changes nothing in the sealing: the body's signing
  // string still names the device.
  if (!options.omit_device) {
    request.headers.emplace_back(kDeviceHeader, parts.device);
  }
  if (!options.omit_auth) {
    request.headers.emplace_back(kAuthHeader, auth);
  }

  // Methods are compared exactly, in capitals. Any other method goes out unsealed unless the
  // options ask for sealing.
  const bool sends_body =
      parts.method == "PUT" || parts.method == "POST" || options.seal_any_method;
  if (sends_body) {
    std::string associated_data;
    if (const auto chunk = chunk_path(parts.path)) {
      // The header's own text wins, then the size option, then the body's length: a 10-byte body
      // gives "10", the option 4096 gives "4096", and the header text "abc" stays "abc". The same
      // text goes into the header and the signing string, so a wrong size still opens on a desktop
      // that builds its string from the header.
      const std::string size_text = options.chunk_size_header.value_or(
          std::to_string(options.chunk_size.value_or(body.size())));
      // Without the header, the signing string still names the size.
      if (!options.omit_chunk_size) {
        request.headers.emplace_back(kChunkSizeHeader, size_text);
      }
      associated_data = chunk_body_string(parts.device, chunk->upload_id, chunk->index, size_text);
    } else {
      associated_data = body_string(parts.device, parts.method, parts.path);
    }
    // Checked after both cases, so it replaces the chunk string as well as the ordinary one.
    if (options.seal_with) {
      associated_data = *options.seal_with;
    }
    request.headers.emplace_back("Content-Type", kSealedContentType);
    if (options.raw_body) {
      request.body = *options.raw_body;
    } else {
      request.body = GX_TRY(sealed_text(parts.key, body, associated_data));
    }
  } else {
    // No sealed content type is set here, and the body, often empty, goes out in clear text.
    request.body = options.raw_body.value_or(std::string(body));
  }
  apply_wire_faults(options, request);
  return request;
}

// Puts the response into the answer, its body opened with the answer string when it came sealed.
std::expected<void, std::string> open_answer(const crypto::Key32& key,
                                             const PreparedRequest& prepared, HttpResponse response,
                                             PhoneAnswer& answer) {
  // Rebuilds the signing string from the prepared request, with the device as it was sent and the
  // nonce from the auth header, and adds the status that came back. If any of them differs from
  // what the desktop sealed with, the envelope doesn't open and the call fails.
  answer.sealed = is_sealed(response);
  if (answer.sealed) {
    const std::string signing = answer_string(prepared.device, prepared.method, prepared.path,
                                              response.status, prepared.stamp_nonce_hex);
    auto opened = crypto::open_envelope(key, bytes_of(response.body), bytes_of(signing));
    if (!opened) {
      return std::unexpected(
          fmt::format("{} {}: the sealed answer ({}) doesn't open with the answer string",
                      prepared.method, prepared.path, response.status));
    }
    answer.body = as_text(*opened);
  } else {
    answer.body = response.body;
  }
  answer.http = std::move(response);
  return {};
}

}  // namespace

// Expects an object "error" with the texts "code", "message" and "retry"; other fields aren't
// looked at.
std::expected<ApiErrorBody, std::string> parse_api_error(std::string_view body) {
  const json::Json value = GX_TRY(json::parse(body));
  const json::Json error = GX_TRY(read_field<json::Json>(value, "error"));
  std::string code = GX_TRY(read_field<std::string>(error, "code"));
  std::string message = GX_TRY(read_field<std::string>(error, "message"));
  std::string retry = GX_TRY(read_field<std::string>(error, "retry"));
  // The four words are a closed set, so an answer with "soon" fails here instead of passing as an
  // error the test didn't expect.
  if (retry != "now" && retry != "later" && retry != "restart" && retry != "never") {
    return std::unexpected(fmt::format("unknown retry word \"{}\"", retry));
  }
  return ApiErrorBody{std::move(code), std::move(message), std::move(retry)};
}

// Reads the fields first and checks the version last, so a payload of another version that also
// lacks a field is reported by that field, not by its version.
std::expected<PairingPayload, std::string> parse_pairing_payload(std::string_view text) {
  const json::Json value = GX_TRY(json::parse(text));
  PairingPayload payload;
  payload.version = GX_TRY(read_field<int>(value, "gx"));
  payload.library_id = GX_TRY(read_field<std::string>(value, "id"));
  payload.desktop_key_hex = GX_TRY(read_field<std::string>(value, "k"));
  payload.token = GX_TRY(read_field<std::string>(value, "t"));
  payload.addresses = GX_TRY(read_field<std::vector<std::string>>(value, "a"));
  payload.relay = GX_TRY(read_field<std::optional<std::string>>(value, "r"));
  if (payload.version != kPayloadVersion) {
    return std::unexpected(
        fmt::format("pairing payload version {} is not {}", payload.version, kPayloadVersion));
  }
  return payload;
}

SimulatedPhone::SimulatedPhone() : SimulatedPhone(fresh_key()) {}

// Takes a given key, so that a test can make a second phone object with the same identity. Either
// way the phone starts unpaired.
SimulatedPhone::SimulatedPhone(crypto::SecretKey key) : key_(std::move(key)) {}

std::string SimulatedPhone::public_key_hex() const {
  return crypto::public_key_hex(key_);
}

// Keeps the client when the port is unchanged and replaces it otherwise. The check for a missing
// client comes first because `port_` says nothing until one exists.
void SimulatedPhone::use_port(std::uint16_t port) {
  if (!client_ || port_ != port) {
    client_.emplace(port);
    port_ = port;
  }
}

// Derives the key before it changes anything, so a bad desktop key leaves an earlier pairing
// whole. Library id, device id and device key are then set together, as the key holds only for
// that pair of ids.
std::expected<void, std::string> SimulatedPhone::become(const PairingPayload& payload,
                                                        std::string device_id) {
  crypto::Key32 key =
      GX_TRY(derive_device_key(key_, payload.desktop_key_hex, payload.library_id, device_id));
  library_id_ = payload.library_id;
  device_id_ = std::move(device_id);
  device_key_ = std::move(key);
  return {};
}

// Makes the phone paired without sending a request. Its requests are accepted only if the desktop
// knows this device id with this phone's public key.
std::expected<void, std::string> SimulatedPhone::assume_paired(std::string_view payload_text,
                                                               std::string device_id,
                                                               std::uint16_t port) {
  const PairingPayload payload = GX_TRY(parse_pairing_payload(payload_text));
  use_port(port);
  return become(payload, std::move(device_id));
}

// An error from this call means that no usable answer came: a bad payload, a failed connection, or
// an answer that doesn't open or parse. A refusal by the desktop is a normal result, with `error`
// set and `reply` empty.
std::expected<PairAnswer, std::string> SimulatedPhone::pair(std::string_view payload_text,
                                                            const PairOptions& options) {
  auto payload = parse_pairing_payload(payload_text);
  if (!payload) {
    return std::unexpected(fmt::format("pairing payload: {}", payload.error()));
  }
  // A transport set by the test needs no port, so the payload may then list no address.
  if (!transport_) {
    use_port(GX_TRY(pairing_port(*payload, options)));
  }
  const crypto::Key32 pairing_key =
      GX_TRY(derive_pairing_key(key_, payload->desktop_key_hex, payload->library_id));
  // The override changes the header and the signing strings, but not the pairing key, which still
  // comes from the phone's real key.
  const std::string pair_key = options.pair_key_header.value_or(public_key_hex());
  const HttpRequest request = GX_TRY(pair_request(*payload, options, pairing_key, pair_key));

  auto response = transport_ ? transport_(request) : client_->send(request);
  if (!response) {
    return std::unexpected(fmt::format("POST {}: {}", kPairPath, response.error()));
  }
  PairAnswer answer = GX_TRY(open_pair_answer(*std::move(response), pairing_key, pair_key));
  // Returns before `become`, so a refused pairing leaves the phone as it was, with any earlier
  // device id and key.
  if (answer.http.status != 200) {
    answer.error = GX_TRY(pair_error_of(answer));
    return answer;
  }
  PairReply reply = GX_TRY(pair_reply_of(answer));
  // Runs only once the reply is opened and checked. A reply marked pending counts too, so a test
  // can send requests while the desktop has yet to allow the phone.
  GX_TRY(become(*payload, reply.device_id));
  answer.reply = std::move(reply);
  return answer;
}

namespace {

// The head and the body's first `body_bytes` on a connection of their own, which then closes.
std::expected<void, std::string> send_cut_off(std::string bytes, std::size_t body_bytes,
                                              std::uint16_t port) {
  const std::size_t head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string::npos) {
    return std::unexpected("a request without a head");
  }
  // The 4 is the length of the blank line that ends the head: with the head's end found at 100 and
  // 5 body bytes wanted, 109 bytes remain. The minimum keeps resize from padding a shorter request
  // with zero bytes.
  bytes.resize(std::min(bytes.size(), head_end + 4 + body_bytes));
  // Closes on every return, which is what cuts the body off for the server. SOCK_CLOEXEC keeps a
  // child process from inheriting the descriptor and holding the connection open.
  const glimmerbox_core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd.valid() ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected("couldn't connect to send a cut-off body");
  }
  return http_wire::write_all(fd.get(), bytes);
}

}  // namespace

// Sends nothing and changes nothing in the phone, so a test can look at the result, alter it, or
// send it more than once with the same stamp.
std::expected<PreparedRequest, std::string> SimulatedPhone::prepare(
    std::string_view method, std::string_view path, std::string_view body,
    const RequestOptions& options) const {
  if (!device_key_) {
    return std::unexpected("the phone isn't paired");
  }
  std::string device = options.device_header.value_or(device_id_);
  // Changes the header and the signing strings together, but the key stays the one derived from
  // the device id as the desktop gave it.
  if (options.upper_case_device) {
    device = upper(std::move(device));
  }
  const RequestParts parts{*device_key_, std::move(device), method, path, options};

  PreparedRequest prepared;
  prepared.stamp = GX_TRY(request_stamp(parts));
  // An auth header from the test may differ from the stamp, so the nonce for the answer is cut
  // from this text, two hex digits a byte, and lowercased. A header that is too short simply gives
  // a shorter nonce.
  std::string auth = options.auth_header.value_or(to_hex(prepared.stamp));
  if (options.upper_case_auth) {
    auth = upper(std::move(auth));
  }
  // The desktop binds its answer to the nonce it read from the header.
  prepared.stamp_nonce_hex = lower(auth.substr(0, 2 * crypto::kNonceSize));
  prepared.http = GX_TRY(sealed_request(parts, auth, body));
  prepared.device = parts.device;
  prepared.method = std::string(method);
  prepared.path = std::string(path);
  prepared.cut_off_body_at = options.cut_off_body_at;
  return prepared;
}

// Opens the answer with the device key held now, so a request prepared before a new pairing is
// still sent as it was sealed, but its answer is opened with the newer key.
std::expected<PhoneAnswer, std::string> SimulatedPhone::send(const PreparedRequest& prepared) {
  if (!device_key_) {
    return std::unexpected("the phone isn't paired");
  }
  // Ends in an error even when the bytes went out as planned, since no answer is read: a test of a
  // cut-off body must expect one. With a transport set by the test, the request goes out whole.
  if (prepared.cut_off_body_at && !transport_) {
    GX_TRY(send_cut_off(request_bytes(prepared.http, port_), *prepared.cut_off_body_at, port_));
    return std::unexpected(fmt::format("{} {}: the body was cut off after {} bytes",
                                       prepared.method, prepared.path, *prepared.cut_off_body_at));
  }
  auto response = transport_ ? transport_(prepared.http) : client_->send(prepared.http);
  if (!response) {
    return std::unexpected(
        fmt::format("{} {}: {}", prepared.method, prepared.path, response.error()));
  }
  PhoneAnswer answer;
  answer.stamp = prepared.stamp;
  GX_TRY(open_answer(*device_key_, prepared, *std::move(response), answer));
  return answer;
}

std::expected<PhoneAnswer, std::string> SimulatedPhone::request(std::string_view method,
                                                                std::string_view path,
                                                                std::string_view body,
                                                                const RequestOptions& options) {
  const PreparedRequest prepared = GX_TRY(prepare(method, path, body, options));
  return send(prepared);
}

}  // namespace glimmerbox_test
