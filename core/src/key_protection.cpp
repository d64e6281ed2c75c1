/*
 * Seals secrets under the current user's key and opens them again. Both directions get the key
 * from current_user_key, which also logs when the key's files were open to other accounts, so
 * either call can produce that warning. The magic is used twice: as the visible start of a blob
 * and as the associated data of the envelope behind it.
 */
#include "core/src/key_protection.h"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include "core/src/base/try.h"
#include "core/src/crypto.h"
#include "core/src/hash.h"
#include "core/src/log.h"
#include "core/src/platform/files.h"

namespace glimmerbox_core::key_protection {

namespace {

constexpr std::string_view kLogTarget = "glimmerbox_core::key_protection";

// Four octal digits with leading zeros, as chmod takes them: "0644".
std::string mode_text(unsigned mode) {
  return fmt::format("{:04o}", mode);
}

CoreResult<crypto::Key32> current_user_key() {
  auto key = platform::user_key();
  if (!key) {
    return std::unexpected(io_error_at(key.error().path, key.error().error));
  }
  // Loose rights are only reported: the key is returned whether or not they could be taken away.
  if (const auto& loose = key->loosened) {
    const auto path = platform::user_key_path();
    if (!loose->error) {
      log::warn(kLogTarget,
                "other accounts could read or replace the per-user key; took their rights away",
                {{"path", path},
                 {"file_mode", mode_text(loose->file_mode)},
                 {"folder_mode", mode_text(loose->folder_mode)}});
    } else {
      log::warn(kLogTarget,
                "other accounts can read or replace the per-user key; couldn't take their rights "
                "away",
                {{"path", path},
                 {"file_mode", mode_text(loose->file_mode)},
                 {"folder_mode", mode_text(loose->folder_mode)},
                 {"error", loose->error.message()}});
    }
  }
  return crypto::Key32(key->key.bytes());
}

}  // namespace

SecretBytes::~SecretBytes() {
  // A plain memset just before the memory is freed may be optimised away; OPENSSL_cleanse isn't.
  OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // The old secret is wiped before the vector lets go of its buffer. Without the self-assignment
    // test this would wipe the very bytes to be kept.
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

CoreResult<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> secret) {
  const crypto::Key32 key = GX_TRY(current_user_key());
  const auto magic = hash::bytes_of(kBlobMagic);
  auto envelope = crypto::seal_envelope(key, secret, magic);
  if (!envelope) {
    return std::unexpected(CoreError::crypto(envelope.error()));
  }
  std::vector<std::uint8_t> blob(magic.begin(), magic.end());
  blob.insert(blob.end(), envelope->begin(), envelope->end());
  return blob;
}

std::expected<SecretBytes, std::string> unprotect(std::span<const std::uint8_t> blob) {
  const auto magic = hash::bytes_of(kBlobMagic);
  // The size test guards both the comparison and the subspan below. A blob of exactly this size
  // passes, as it holds an empty secret.
  if (blob.size() < magic.size() + crypto::kEnvelopeOverhead ||
      !std::equal(magic.begin(), magic.end(), blob.begin())) {
    return std::unexpected("the file doesn't hold protected data");
  }
  auto key = current_user_key();
  if (!key) {
    return std::unexpected(key.error().display());
  }
  auto secret = crypto::open_envelope(*key, blob.subspan(magic.size()), magic);
  if (!secret) {
    // A failed tag check looks the same for a wrong key and for changed bytes, so the message
    // names both.
    return std::unexpected("it was protected with another user's key, or it was changed");
  }
  return SecretBytes(*std::move(secret));
}

}  // namespace glimmerbox_core::key_protection
