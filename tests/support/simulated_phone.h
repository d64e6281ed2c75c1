#pragma once
// A phone for the server's tests: it speaks the phone protocol as a phone app does, from its own
// copy of the protocol's constants and signing strings, never from the server's code, so that a
// mistake on one side can't hide behind the same mistake on the other.
//
// The phone keeps its own P-256 key, pairs from the pairing payload that the desktop shows (it
// always connects to 127.0.0.1, whatever addresses the payload lists), derives its device key,
// stamps and seals its requests and opens the sealed answers. Options let a test make it
// misbehave as a broken phone would (tampered stamps, wrong strings, bad framing ...).

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/crypto.h"
#include "tests/support/http_client.h"

namespace glimmerbox_test {

// ---- The protocol as the phone knows it ----

namespace phone_protocol {

// Written out here on purpose rather than taken from the server: a phone app has its own copy,
// and these must equal the shipped protocol's values byte for byte.
inline constexpr std::string_view kMarker = "GX2";
inline constexpr std::string_view kStampRole = "auth";
inline constexpr std::string_view kBodyRole = "request";
inline constexpr std::string_view kChunkBodyRole = "chunk";
inline constexpr std::string_view kAnswerRole = "response";
inline constexpr std::string_view kPairRole = "pair";
inline constexpr std::string_view kPairAnswerRole = "pair-response";
inline constexpr std::string_view kDeviceKeyInfoPrefix = "glimmerbox-device-v2:";
inline constexpr std::string_view kPairingKeyLabel = "glimmerbox-pair-v2";

inline constexpr std::string_view kSealedContentType = "application/x-glimmerbox-sealed";
inline constexpr std::string_view kDeviceHeader = "X-GX-Device";
inline constexpr std::string_view kAuthHeader = "X-GX-Auth";
inline constexpr std::string_view kChunkSizeHeader = "X-GX-Chunk-Size";
inline constexpr std::string_view kPairKeyHeader = "X-GX-Pair-Key";
inline constexpr std::string_view kPairPath = "/v2/pair";
inline constexpr int kPayloadVersion = 2;

// The signing strings: lines joined by "\n", none at the end.
[[nodiscard]] std::string stamp_string(std::string_view device_id, std::string_view method,
                                       std::string_view path);
[[nodiscard]] std::string body_string(std::string_view device_id, std::string_view method,
                                      std::string_view path);
[[nodiscard]] std::string chunk_body_string(std::string_view device_id, std::string_view upload_id,
                                            std::string_view chunk_index,
                                            std::string_view chunk_size);
[[nodiscard]] std::string answer_string(std::string_view device_id, std::string_view method,
                                        std::string_view path, int status,
                                        std::string_view stamp_nonce_hex);
[[nodiscard]] std::string pair_string(std::string_view pair_key);
[[nodiscard]] std::string pair_answer_string(std::string_view pair_key, int status);

// The upload id and chunk index texts of /v2/uploads/{id}/chunks/{n}, as written in the path;
// nothing for any other path. The phone seals bodies sent there with the chunk-body string.
struct ChunkPath {
  std::string upload_id;
  std::string index;
};
[[nodiscard]] std::optional<ChunkPath> chunk_path(std::string_view path);

// HKDF-SHA256 over the ECDH secret of the phone's key and the desktop's, salted with the
// library id text: the device key with info prefix + device id, the pairing key with the label.
[[nodiscard]] std::expected<glimmerbox_core::crypto::Key32, std::string> derive_device_key(
    const glimmerbox_core::crypto::SecretKey& own, std::string_view desktop_key_hex,
    std::string_view library_id, std::string_view device_id);
[[nodiscard]] std::expected<glimmerbox_core::crypto::Key32, std::string> derive_pairing_key(
    const glimmerbox_core::crypto::SecretKey& own, std::string_view desktop_key_hex,
    std::string_view library_id);

}  // namespace phone_protocol

// ---- Records the phone reads ----

// {"error": {"code", "message", "retry"}}.
struct ApiErrorBody {
  std::string code;
  std::string message;
  std::string retry;
};
[[nodiscard]] std::expected<ApiErrorBody, std::string> parse_api_error(std::string_view body);

// The payload that the desktop shows as a QR code.
struct PairingPayload {
  int version = 0;
  std::string library_id;
  std::string desktop_key_hex;
  std::string token;
  std::vector<std::string> addresses;
  std::optional<std::string> relay;
};
// Phones refuse a payload of another version or a member of the wrong type.
[[nodiscard]] std::expected<PairingPayload, std::string> parse_pairing_payload(
    std::string_view text);

struct PairReply {
  std::string device_id;
  std::string server_id;
  std::string desktop_name;
  bool replaced = false;
  bool pending = false;
};

// ---- Options for misbehaving ----

// What may go wrong on the wire, for pairing and sealed requests alike.
struct WireFaults {
  // Framing of the body; kContentLength is what a phone sends.
  BodyFraming framing = BodyFraming::kContentLength;
  // Sent as the Content-Length value instead of the body's size ("+28", "abc", a huge number);
  // the body itself goes out unchanged.
  std::optional<std::string> content_length;
  // These bytes go out as the body instead of the envelope.
  std::optional<std::string> raw_body;
  // The body is sealed with this associated data instead of the right signing string.
  std::optional<std::string> seal_with;
  // Appended to the target after the path ("?" or "?a=1"); signing strings use the path alone.
  std::string query;
  HttpHeaders extra_headers;
};

struct PairOptions : WireFaults {
  // The port to use instead of the payload's first address.
  std::optional<std::uint16_t> port;
  std::string name = "Test phone";
  std::string platform = "android";
  // The token to send instead of the payload's.
  std::optional<std::string> token;
  // The plaintext to seal instead of the PairRequest JSON.
  std::optional<std::string> request_json;
  // Sent as X-GX-Pair-Key instead of the phone's key (the pairing string still uses what is
  // sent); `omit_pair_key` sends none.
  std::optional<std::string> pair_key_header;
  bool omit_pair_key = false;
};

struct RequestOptions : WireFaults {
  // Make the stamp for another method or path than the request's (a stamp reused elsewhere).
  std::optional<std::string> stamp_method;
  std::optional<std::string> stamp_path;
  // Send exactly this stamp (one from an earlier answer, to send it again).
  std::optional<std::vector<std::uint8_t>> stamp;
  // Flip a bit of the stamp's tag.
  bool tamper_stamp = false;
  // Write X-GX-Auth (or X-GX-Device) in upper case.
  bool upper_case_auth = false;
  bool upper_case_device = false;
  // Send these header values instead, or none at all.
  std::optional<std::string> device_header;
  std::optional<std::string> auth_header;
  bool omit_device = false;
  bool omit_auth = false;
  // The upload's chunk size, for chunk paths; the body's size when not given. `chunk_size_header`
  // sends that text instead (it is also what the chunk-body string binds).
  std::optional<std::uint64_t> chunk_size;
  std::optional<std::string> chunk_size_header;
  bool omit_chunk_size = false;
  // Seal the body even for a method other than PUT and POST.
  bool seal_any_method = false;
  // Send the head and only this many bytes of the body on a connection of its own, then close
  // it: no answer is read, and the request gives an error.
  std::optional<std::size_t> cut_off_body_at;
};

// Options in one expression, field by field (designated initializers can't name the fields of
// a base): with<RequestOptions>([](auto& o) { o.tamper_stamp = true; }).
template <typename Options, typename Edit>
[[nodiscard]] Options with(Edit&& edit) {
  Options options;
  edit(options);
  return options;
}

// ---- Answers ----

struct PairAnswer {
  HttpResponse http;
  bool sealed = false;
  // The opened body when sealed, the body as received otherwise.
  std::string body;
  // A 200's reply, or the error of any other status.
  std::optional<PairReply> reply;
  std::optional<ApiErrorBody> error;
};

struct PhoneAnswer {
  HttpResponse http;
  bool sealed = false;
  // The opened body when sealed, the body as received otherwise.
  std::string body;
  // The stamp that the request carried, for sending it again.
  std::vector<std::uint8_t> stamp;

  [[nodiscard]] int status() const { return http.status; }
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const {
    return http.header(name);
  }
  // The body read as an API error.
  [[nodiscard]] std::expected<ApiErrorBody, std::string> api_error() const {
    return parse_api_error(body);
  }
};

// A sealed request made ready to go: stamped and with its body sealed, not yet sent.
struct PreparedRequest {
  HttpRequest http;
  std::vector<std::uint8_t> stamp;
  // What opening the answer needs: the device, method and path the request was signed for and
  // the stamp nonce as written in its header.
  std::string device;
  std::string method;
  std::string path;
  std::string stamp_nonce_hex;
  // Sent cut off after this many bytes of the body (RequestOptions::cut_off_body_at).
  std::optional<std::size_t> cut_off_body_at;
};

// Another way for the phone's requests to travel than its own connection to 127.0.0.1 (through
// the test relay, as a phone away from home): the request as the phone's HTTP client would send
// it, and the answer as it would arrive.
using PhoneTransport =
    std::function<std::expected<HttpResponse, std::string>(const HttpRequest& request)>;

class SimulatedPhone {
 public:
  // A phone with a fresh key.
  SimulatedPhone();
  // A phone with the given key (tests that compute its secrets independently).
  explicit SimulatedPhone(glimmerbox_core::crypto::SecretKey key);

  SimulatedPhone(SimulatedPhone&&) noexcept = default;
  SimulatedPhone& operator=(SimulatedPhone&&) noexcept = default;

  // Pairs from the payload's JSON text. The error is a fault of the exchange (no connection, a
  // malformed answer, a sealed answer that doesn't open); an API error answered by the desktop
  // is a PairAnswer with `error` set. After a 200 the phone is paired: it keeps the device id
  // and derives its device key (salted with the payload's library id, which the QR code
  // vouches for; the reply's server_id is left for the test to compare), and further requests
  // go to the same port.
  [[nodiscard]] std::expected<PairAnswer, std::string> pair(std::string_view payload_text,
                                                            const PairOptions& options = {});

  // Becomes the phone with this device id for the payload's desktop without pairing (a phone
  // the desktop doesn't know, or one whose pairing happened elsewhere).
  [[nodiscard]] std::expected<void, std::string> assume_paired(std::string_view payload_text,
                                                               std::string device_id,
                                                               std::uint16_t port);

  // A sealed request: stamp, body sealed with the body string (the chunk-body string and
  // X-GX-Chunk-Size on chunk paths) for PUT and POST, and the answer opened with the answer
  // string when it comes sealed. Plain answers come back as they are. The error is a fault of
  // the exchange, a sealed answer that doesn't open included. Requires a paired phone.
  [[nodiscard]] std::expected<PhoneAnswer, std::string> request(std::string_view method,
                                                                std::string_view path,
                                                                std::string_view body = {},
                                                                const RequestOptions& options = {});

  // request() in two steps, as a phone's upload queue seals the next chunk while the previous
  // one is in flight: prepare() touches no connection, so it may run on another thread while
  // send() waits for an earlier answer. Requires a paired phone.
  [[nodiscard]] std::expected<PreparedRequest, std::string> prepare(
      std::string_view method, std::string_view path, std::string_view body = {},
      const RequestOptions& options = {}) const;
  [[nodiscard]] std::expected<PhoneAnswer, std::string> send(const PreparedRequest& prepared);

  // From now on pairing and requests go through the transport (none: back to the phone's own
  // connection). The same phone code runs at home and away.
  void use_transport(PhoneTransport transport) { transport_ = std::move(transport); }

  [[nodiscard]] std::string public_key_hex() const;
  [[nodiscard]] bool paired() const { return device_key_.has_value(); }
  [[nodiscard]] const std::string& device_id() const { return device_id_; }
  [[nodiscard]] const std::string& library_id() const { return library_id_; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // The device key, for tests that check it; requires a paired phone.
  [[nodiscard]] const glimmerbox_core::crypto::Key32& device_key() const { return *device_key_; }
  [[nodiscard]] HttpClient& http() { return *client_; }

 private:
  // Keeps the open connection when the port stays the same.
  void use_port(std::uint16_t port);
  [[nodiscard]] std::expected<void, std::string> become(const PairingPayload& payload,
                                                        std::string device_id);

  glimmerbox_core::crypto::SecretKey key_;
  std::optional<HttpClient> client_;
  std::uint16_t port_ = 0;
  std::string library_id_;
  std::string device_id_;
  std::optional<glimmerbox_core::crypto::Key32> device_key_;
  PhoneTransport transport_;
};

}  // namespace glimmerbox_test
