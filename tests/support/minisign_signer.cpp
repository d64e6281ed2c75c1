/*
 * Makes Ed25519 keys with OpenSSL and writes them, and signatures made with them, as minisign
 * texts. signature_file signs twice: first the message or its BLAKE2b-512 hash, then that
 * signature joined with the trusted comment, which ties the comment to it. public_key_base64 and
 * sign encode the whole file text once more, on top of the Base64 lines inside it.
 */
#include "tests/support/minisign_signer.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

#include <fmt/format.h>

namespace glimmerbox_test {

// Keeps OpenSSL's types out of the header. EVP_PKEY_free accepts null, so a constructor that
// throws after a failed key generation still unwinds properly.
struct MinisignKey::Pkey {
  EVP_PKEY* key = nullptr;
  ~Pkey() { EVP_PKEY_free(key); }
};

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(fmt::format("minisign signer: {} failed", what));
  }
}

std::string ed25519_sign(EVP_PKEY* key, std::string_view message) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  check(ctx != nullptr, "EVP_MD_CTX_new");
  std::string out(64, '\0');
  std::size_t size = out.size();
  // No digest is named, because Ed25519 does its own hashing and takes the message in one call.
  const bool ok =
      EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
      EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.data()), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // Freed before check(), which may throw.
  EVP_MD_CTX_free(ctx);
  check(ok && size == 64, "signing");
  return out;
}

// Prints the bytes last to first, as a little-endian number: 01 02 03 04 05 06 07 08 gives
// "0807060504030201".
std::string key_id_hex(const std::array<std::uint8_t, 8>& id) {
  std::string out;
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    out += fmt::format("{:02X}", *it);
  }
  return out;
}

}  // namespace

// EVP_EncodeBlock also writes a terminating NUL, hence the extra byte: 5 input bytes need 4 * 2 +
// 1 = 9, and the resize to the returned 8 drops it.
std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

MinisignKey::MinisignKey() : key_(std::make_unique<Pkey>()) {
  key_->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  check(key_->key != nullptr, "making a key");
  check(RAND_bytes(key_id_.data(), static_cast<int>(key_id_.size())) == 1, "RAND_bytes");
}
// Defaulted here rather than in the header, because unique_ptr needs the complete Pkey to delete
// it.
MinisignKey::~MinisignKey() = default;
MinisignKey::MinisignKey(MinisignKey&&) noexcept = default;
MinisignKey& MinisignKey::operator=(MinisignKey&&) noexcept = default;

// Uses up the key it is called on. Signatures of the result name the other key's id but don't
// verify with that key.
MinisignKey MinisignKey::with_key_id_of(const MinisignKey& other) && {
  key_id_ = other.key_id_;
  return std::move(*this);
}

std::string MinisignKey::public_key_base64() const {
  std::string raw(32, '\0');
  std::size_t size = raw.size();
  check(EVP_PKEY_get_raw_public_key(key_->key, reinterpret_cast<unsigned char*>(raw.data()),
                                    &size) == 1,
        "reading the public key");
  // The line holds 2 + 8 + 32 = 42 bytes, or 56 Base64 characters. With the 56-byte comment line
  // and the last newline the text has 113 bytes, which encode to 152 characters.
  std::string line = "Ed";
  line.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
  line += raw;
  return base64(fmt::format("untrusted comment: minisign public key {}\n{}\n", key_id_hex(key_id_),
                            base64(line)));
}

std::string MinisignKey::signature_file(std::string_view bytes, std::string_view trusted_comment,
                                        bool legacy) const {
  std::string message(bytes);
  if (!legacy) {
    std::string hash(64, '\0');
    unsigned int size = 0;
    check(EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(hash.data()),
                     &size, EVP_blake2b512(), nullptr) == 1 &&
              size == 64,
          "hashing");
    // From here on the 64 raw hash bytes, not their hex form, stand for the message.
    message = hash;
  }
  const std::string signature = ed25519_sign(key_->key, message);
  // The tag tells a verifier whether to hash the message first, so it has to agree with the branch
  // above.
  std::string line = legacy ? "Ed" : "ED";
  line.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
  line += signature;
  // Covers the 64 raw signature bytes and then the comment's text, without the tag, the key id or
  // the "trusted comment: " label.
  const std::string global = ed25519_sign(key_->key, signature + std::string(trusted_comment));
  return fmt::format(
      "untrusted comment: signature from minisign secret key\n{}\ntrusted comment: {}\n{}\n",
      base64(line), trusted_comment, base64(global));
}

std::string MinisignKey::sign(std::string_view bytes) const {
  return base64(signature_file(bytes));
}

}  // namespace glimmerbox_test
