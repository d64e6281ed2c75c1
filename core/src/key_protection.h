#pragma once
// Protection of key files for the current user, in place of a system key store: a secret is
// sealed with AES-256-GCM under the user's own key (platform::user_key), so that only the same
// user on the same machine opens it again. A protected blob is "GXP1", then the 12-byte nonce,
// the ciphertext and the 16-byte tag, with "GXP1" as the associated data.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/error.h"

namespace glimmerbox_core::key_protection {

inline constexpr std::string_view kBlobMagic = "GXP1";

// Secret bytes that are overwritten with zeros when they go.
class SecretBytes {
 public:
  explicit SecretBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  ~SecretBytes();
  SecretBytes(SecretBytes&& other) noexcept = default;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// The secret protected for the current user. Fails with Io at the user's key file when that
// can't be read or made, or Crypto(RandomFailed).
[[nodiscard]] CoreResult<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> secret);

// The secret of a blob made by protect for the current user. The failure is a text saying why
// the blob doesn't open (made for another user or machine, altered, not a blob, or the user's
// key file unreadable), for the caller's own message.
[[nodiscard]] std::expected<SecretBytes, std::string> unprotect(std::span<const std::uint8_t> blob);

}  // namespace glimmerbox_core::key_protection
