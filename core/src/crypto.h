#pragma once
// Keys, MACs, envelopes and key agreement on top of OpenSSL 3: HMAC-SHA256, HKDF-SHA256,
// AES-256-GCM and P-256 ECDH, plus the random bytes the rest of the system draws.
//
// The fixed-size operations the system uses (32-byte keys, 12-byte nonces, 16-byte tags) sit on
// general-length ones, which are public too. Every function is safe to call from any number of
// threads at once; none keeps state between calls. Secrets live in types that overwrite
// themselves with zeros when they go, and every working copy of a secret made here is
// overwritten before the function returns.

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/error.h"

namespace glimmerbox_core::crypto {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kMacSize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
// An envelope is nonce, ciphertext as long as the plaintext, then tag.
inline constexpr std::size_t kEnvelopeOverhead = kNonceSize + kTagSize;
inline constexpr std::size_t kSecretKeySize = 32;
// Uncompressed SEC1: 0x04, then X and Y of 32 bytes each.
inline constexpr std::size_t kPublicKeySize = 65;
inline constexpr std::size_t kSharedSecretSize = 32;
// The most an HKDF-SHA256 expand can give: 255 blocks of 32 bytes.
inline constexpr std::size_t kHkdfMaxOutput = 255 * 32;
// Our bound on HKDF info: labels are short, and OpenSSL refuses info beyond some KiB.
inline constexpr std::size_t kHkdfMaxInfo = 1024;
// The longest GCM nonce OpenSSL takes.
inline constexpr std::size_t kGcmMaxNonce = 128;

using Mac = std::array<std::uint8_t, kMacSize>;

// Fills `out` from the operating system's random generator.
[[nodiscard]] std::expected<void, CryptoError> random_bytes(std::span<std::uint8_t> out);

// 32 secret bytes: a symmetric key (HMAC, HKDF input or output, AES-256) or a shared secret.
// Overwritten with zeros when destroyed or moved from; copies are made only with clone().
class Key32 {
 public:
  explicit Key32(std::span<const std::uint8_t, kKeySize> bytes);
  // A fresh random key; RandomFailed when the generator fails.
  [[nodiscard]] static std::expected<Key32, CryptoError> generate();

  ~Key32();
  Key32(Key32&& other) noexcept;
  Key32& operator=(Key32&& other) noexcept;
  Key32(const Key32&) = delete;
  Key32& operator=(const Key32&) = delete;

  [[nodiscard]] Key32 clone() const { return Key32(bytes()); }
  [[nodiscard]] std::span<const std::uint8_t, kKeySize> bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, kKeySize> bytes_;
};

// ---- HMAC-SHA256 ----

struct EvpMacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const noexcept;
};

// A running HMAC-SHA256. Not for use after a move.
class Hmac {
 public:
  // Any key length; keys longer than 64 bytes are hashed first, as HMAC does.
  explicit Hmac(std::span<const std::uint8_t> key);

  void update(std::span<const std::uint8_t> bytes);
  // The MAC of everything given since construction or the last finish; the object then starts
  // over with the same key and an empty message.
  [[nodiscard]] Mac finish();

 private:
  std::unique_ptr<EVP_MAC_CTX, EvpMacCtxFree> ctx_;
};

[[nodiscard]] Mac hmac_sha256(std::span<const std::uint8_t> key,
                              std::span<const std::uint8_t> message);

// A running HMAC under the key, already given the first bytes of the message. Signers finish it
// and write the MAC with hash::to_hex.
[[nodiscard]] Hmac hmac_start(const Key32& key, std::span<const std::uint8_t> message);

// Whether `mac_hex` is the lowercase hex of HMAC-SHA256(key, message). Text that is not 64
// lowercase hex characters is simply false. The comparison takes the same time wherever the
// bytes differ.
[[nodiscard]] bool hmac_verify_hex(const Key32& key, std::span<const std::uint8_t> message,
                                   std::string_view mac_hex);

// ---- HKDF-SHA256 ----

// Fills `out` with HKDF-SHA256 (extract and expand) of the input key material. An empty salt
// stands for 32 zero bytes. Preconditions (the program stops otherwise): 1 <= out.size() <=
// kHkdfMaxOutput and info.size() <= kHkdfMaxInfo.
void hkdf_sha256(std::span<const std::uint8_t> input_key, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

// The 32-byte key derived from a 32-byte input key: one expand block.
[[nodiscard]] Key32 hkdf_sha256(const Key32& input_key, std::span<const std::uint8_t> salt,
                                std::span<const std::uint8_t> info);

// ---- AES-256-GCM ----

// Encrypts `plaintext` into `ciphertext` (the same size) and writes the 16-byte tag. The nonce
// may be 1 to kGcmMaxNonce bytes long; 12 is what the envelope uses. False only when OpenSSL
// refuses, which for a valid nonce length and sizes below 64 GiB does not happen.
[[nodiscard]] bool aes_256_gcm_seal(const Key32& key, std::span<const std::uint8_t> nonce,
                                    std::span<const std::uint8_t> associated_data,
                                    std::span<const std::uint8_t> plaintext,
                                    std::span<std::uint8_t> ciphertext,
                                    std::span<std::uint8_t, kTagSize> tag);

// Decrypts `ciphertext` into `plaintext` (the same size) when the tag verifies under the key,
// nonce and associated data. On false no unverified byte is left in `plaintext`: whatever was
// decrypted into it is overwritten with zeros.
[[nodiscard]] bool aes_256_gcm_open(const Key32& key, std::span<const std::uint8_t> nonce,
                                    std::span<const std::uint8_t> associated_data,
                                    std::span<const std::uint8_t> ciphertext,
                                    std::span<const std::uint8_t, kTagSize> tag,
                                    std::span<std::uint8_t> plaintext);

// Nonce (fresh from the random generator) ‖ ciphertext ‖ tag: kEnvelopeOverhead bytes longer
// than the plaintext. RandomFailed when the generator fails.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, CryptoError> seal_envelope(
    const Key32& key, std::span<const std::uint8_t> plaintext,
    std::span<const std::uint8_t> associated_data);

// The plaintext of an envelope made by seal_envelope under the same key and associated data.
// Every failure (too short, altered, wrong key or associated data) is EnvelopeDoesNotOpen, which
// says nothing of the cause.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, CryptoError> open_envelope(
    const Key32& key, std::span<const std::uint8_t> envelope,
    std::span<const std::uint8_t> associated_data);

// Opens an envelope that arrives in pieces, with the same result as open_envelope once finish
// has said yes. The envelope's whole length is known up front, so the last kTagSize bytes are
// taken as the tag as they come. Plaintext handed out by update is unverified until finish
// succeeds: a caller keeps it away from anything that treats it as good before then.
class EnvelopeOpener {
 public:
  // EnvelopeDoesNotOpen when the length is below kEnvelopeOverhead.
  [[nodiscard]] static std::expected<EnvelopeOpener, CryptoError> create(
      const Key32& key, std::span<const std::uint8_t> associated_data, std::uint64_t envelope_size);

  ~EnvelopeOpener();
  EnvelopeOpener(EnvelopeOpener&& other) noexcept;
  EnvelopeOpener& operator=(EnvelopeOpener&& other) noexcept;
  EnvelopeOpener(const EnvelopeOpener&) = delete;
  EnvelopeOpener& operator=(const EnvelopeOpener&) = delete;

  // Takes the envelope's next bytes and decrypts the ciphertext among them into `out`, which
  // must not overlap `in` and holds at least in.size() bytes; gives the number of plaintext
  // bytes written. EnvelopeDoesNotOpen for bytes beyond the stated length.
  [[nodiscard]] std::expected<std::size_t, CryptoError> update(std::span<const std::uint8_t> in,
                                                               std::span<std::uint8_t> out);
  // After the last byte: EnvelopeDoesNotOpen unless every byte came and the tag verifies.
  [[nodiscard]] std::expected<void, CryptoError> finish();

  [[nodiscard]] std::uint64_t plaintext_size() const { return size_ - kEnvelopeOverhead; }

 private:
  struct State;
  EnvelopeOpener(std::unique_ptr<State> state, std::uint64_t size);

  std::unique_ptr<State> state_;
  std::uint64_t size_ = 0;
  std::uint64_t taken_ = 0;
};

// ---- P-256 ----

class PublicKey;

struct EvpPkeyFree {
  void operator()(EVP_PKEY* key) const noexcept;
};

// A P-256 secret key: a 32-byte big-endian scalar from 1 to n-1, n the group order. The scalar
// is overwritten with zeros when the key is destroyed or moved from. Not copyable.
class SecretKey {
 public:
  // InvalidPrivateKey unless the bytes are 32 and their scalar lies in 1..n-1.
  [[nodiscard]] static std::expected<SecretKey, CryptoError> from_bytes(
      std::span<const std::uint8_t> scalar);
  // A fresh key from the random generator; RandomFailed when it fails.
  [[nodiscard]] static std::expected<SecretKey, CryptoError> generate();

  ~SecretKey();
  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&& other) noexcept;
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;

  // The scalar, for storing the key.
  [[nodiscard]] std::span<const std::uint8_t, kSecretKeySize> bytes() const { return scalar_; }

 private:
  SecretKey() = default;
  friend std::string public_key_hex(const SecretKey& key);
  friend Key32 ecdh_p256(const SecretKey& own, const PublicKey& peer);

  std::array<std::uint8_t, kSecretKeySize> scalar_{};
  std::array<std::uint8_t, kPublicKeySize> public_{};
  std::unique_ptr<EVP_PKEY, EvpPkeyFree> key_;
};

// A peer's P-256 public key, known to be a point on the curve.
class PublicKey {
 public:
  // InvalidPublicKey unless the bytes are 65, begin with 0x04 and X, Y lie on the curve.
  [[nodiscard]] static std::expected<PublicKey, CryptoError> from_bytes(
      std::span<const std::uint8_t> encoded);

  // The uncompressed SEC1 encoding it was made from.
  [[nodiscard]] std::span<const std::uint8_t, kPublicKeySize> bytes() const { return encoded_; }

 private:
  PublicKey() = default;
  friend Key32 ecdh_p256(const SecretKey& own, const PublicKey& peer);

  std::array<std::uint8_t, kPublicKeySize> encoded_{};
  std::unique_ptr<EVP_PKEY, EvpPkeyFree> key_;
};

// The own public key: 130 lowercase hex characters beginning with "04".
[[nodiscard]] std::string public_key_hex(const SecretKey& key);

// A peer's public key from lowercase hex of its uncompressed encoding; InvalidPublicKey for
// anything else, compressed or hybrid forms included.
[[nodiscard]] std::expected<PublicKey, CryptoError> parse_public_key_hex(std::string_view text);

// The shared secret: X of own scalar times the peer's point, 32 bytes big-endian. Cannot fail,
// as both keys were checked when they were made.
[[nodiscard]] Key32 ecdh_p256(const SecretKey& own, const PublicKey& peer);
// The same from the peer key's hex; parse_public_key_hex's error is the answer.
[[nodiscard]] std::expected<Key32, CryptoError> ecdh_p256(const SecretKey& own,
                                                          std::string_view peer_hex);

}  // namespace glimmerbox_core::crypto
