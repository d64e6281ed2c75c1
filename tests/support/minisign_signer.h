#pragma once
// A minisign signer for tests, on OpenSSL: key pairs and signature files in minisign's published
// formats (prehashed "ED" signatures by default, the legacy "Ed" on request). It shares nothing
// with the program's verifier, so that a mistake in one can't hide in the other.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace glimmerbox_test {

class MinisignKey {
 public:
  // A fresh Ed25519 key pair with a random key id.
  MinisignKey();
  ~MinisignKey();
  MinisignKey(MinisignKey&&) noexcept;
  MinisignKey& operator=(MinisignKey&&) noexcept;

  // The same key id with another key pair, as a hand-edited key would have.
  [[nodiscard]] MinisignKey with_key_id_of(const MinisignKey& other) &&;

  // The Base64 text of the public-key file (152 characters).
  [[nodiscard]] std::string public_key_base64() const;
  // The signature file's text: untrusted comment, signature, trusted comment, global signature,
  // each line ending in a newline.
  [[nodiscard]] std::string signature_file(std::string_view bytes,
                                           std::string_view trusted_comment = "timestamp:1",
                                           bool legacy = false) const;
  // The Base64 of signature_file: what a manifest carries.
  [[nodiscard]] std::string sign(std::string_view bytes) const;

  [[nodiscard]] const std::array<std::uint8_t, 8>& key_id() const { return key_id_; }

 private:
  struct Pkey;
  std::unique_ptr<Pkey> key_;
  std::array<std::uint8_t, 8> key_id_{};
};

[[nodiscard]] std::string base64(std::string_view bytes);

}  // namespace glimmerbox_test
