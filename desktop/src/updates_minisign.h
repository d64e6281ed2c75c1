#pragma once
// The signature check of downloaded updates: a minisign signature (Ed25519 over the BLAKE2b-512
// hash of the file, with a global signature over that signature and its trusted comment) checked
// against a minisign public key. Only the prehashed form that minisign makes by default is taken.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace glimmerbox_desktop::updates {

// A malformed signature or key: "the update's signature can't be read: {}".
inline constexpr std::string_view kUnreadableSignature = "the update's signature can't be read: {}";
// Any other failure of the check.
inline constexpr std::string_view kSignatureMismatch =
    "the download's signature doesn't match the built-in key";

// Base64, read strictly: the standard alphabet, padded to a multiple of 4, no white space, and
// no bits left over in the last group. None when the text isn't that.
[[nodiscard]] std::expected<std::string, std::string> decode_base64_strict(std::string_view text);
[[nodiscard]] std::string encode_base64(std::string_view bytes);

// Checks `file` against `signature_base64` (the Base64 text of a minisign signature file) with
// `public_key_base64` (the Base64 text of a minisign public-key file).
[[nodiscard]] std::expected<void, std::string> verify_minisign(std::span<const std::uint8_t> file,
                                                               std::string_view signature_base64,
                                                               std::string_view public_key_base64);

}  // namespace glimmerbox_desktop::updates
