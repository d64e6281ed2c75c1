#pragma once
// The fixed texts of the phone protocol and the signing strings built from them. Phones are built
// by others against these exact bytes: never change one once it has shipped.
//
// A signing string is the associated data of one AES-256-GCM envelope: lines joined by a single
// line feed, none at the end, the marker first and a role word second, so that an envelope made
// for one purpose never opens as another.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace glimmerbox_core::server::protocol {

inline constexpr std::string_view kMarker = "GX2";
inline constexpr std::string_view kStampRole = "auth";
inline constexpr std::string_view kBodyRole = "request";
inline constexpr std::string_view kChunkBodyRole = "chunk";
inline constexpr std::string_view kAnswerRole = "response";
inline constexpr std::string_view kPairRole = "pair";
inline constexpr std::string_view kPairAnswerRole = "pair-response";
// The HKDF info of a device key is this prefix followed by the device id's text.
inline constexpr std::string_view kDeviceKeyInfoPrefix = "glimmerbox-device-v2:";
inline constexpr std::string_view kPairingKeyLabel = "glimmerbox-pair-v2";

// The API version in every path and in the server's answers, and the pairing payload's version.
inline constexpr int kProtocolVersion = 2;
inline constexpr int kPairingPayloadVersion = 2;
inline constexpr std::string_view kPathPrefix = "/v2/";
inline constexpr std::string_view kInfoPath = "/v2/info";
inline constexpr std::string_view kDebugLogsPath = "/v2/debug/logs";
inline constexpr std::string_view kVerificationsPrefix = "/v2/verifications/";

inline constexpr std::string_view kSealedContentType = "application/x-glimmerbox-sealed";
inline constexpr std::string_view kDeviceHeader = "X-GX-Device";
inline constexpr std::string_view kAuthHeader = "X-GX-Auth";
inline constexpr std::string_view kChunkSizeHeader = "X-GX-Chunk-Size";
inline constexpr std::string_view kPairKeyHeader = "X-GX-Pair-Key";

// Device, method, path: the auth stamp of every sealed request.
[[nodiscard]] std::string stamp_string(std::string_view device_id, std::string_view method,
                                       std::string_view path);
// The body of a PUT or POST on any path but a chunk path.
[[nodiscard]] std::string body_string(std::string_view device_id, std::string_view method,
                                      std::string_view path);
// The body of a chunk upload: it binds the upload, the chunk's place and the upload's chunk size.
[[nodiscard]] std::string chunk_body_string(std::string_view device_id, std::string_view upload_id,
                                            std::string_view chunk_index,
                                            std::string_view chunk_size);
// Every sealed answer: bound to the request's stamp through its nonce, and to the status.
[[nodiscard]] std::string answer_string(std::string_view device_id, std::string_view method,
                                        std::string_view path, unsigned status,
                                        std::string_view stamp_nonce_hex);
// The phone's sealed pairing request, bound to the X-GX-Pair-Key value as sent.
[[nodiscard]] std::string pair_string(std::string_view pair_key);
[[nodiscard]] std::string pair_answer_string(std::string_view pair_key, unsigned status);

// Header values the protocol reads must be visible ASCII: bytes 0x20 to 0x7E, or a tab.
[[nodiscard]] bool is_visible_ascii(std::string_view value);

// A number written the one way the protocol writes it: decimal digits only, no sign, no leading
// zero (but "0" itself), at most the largest unsigned 64-bit value.
[[nodiscard]] std::optional<std::uint64_t> parse_canonical_decimal(std::string_view text);

}  // namespace glimmerbox_core::server::protocol
