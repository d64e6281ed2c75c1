/*
 * Manages a library's private key file and the index MAC key derived from it. On disk the key is
 * kept in the form key_protection produces; reading passes it through unprotect and then
 * SecretKey::from_bytes. ensure_identity_key creates the key when the file is missing, whereas
 * read_identity_key reports that as an error. Both check the library's identity before touching
 * the file.
 */
#include "core/src/identity.h"

#include <fmt/core.h>

#include "core/src/base/try.h"
#include "core/src/hash.h"
#include "core/src/key_protection.h"
#include "core/src/linux_texts.h"
#include "core/src/log.h"
#include "core/src/platform/files.h"

namespace glimmerbox_core::identity {

namespace {

constexpr std::string_view kLogTarget = "glimmerbox_core::identity";

std::span<const std::uint8_t> as_bytes(const std::string& text) {
  return hash::bytes_of(text);
}

}  // namespace

std::filesystem::path identity_key_path(const layout::LibraryLayout& layout) {
  return layout::metadata_dir(layout.root) / kIdentityKeyFile;
}

// The two failures stay distinct: bytes that cannot be unprotected make the library unavailable,
// while bytes that unprotect but form no valid key are a cryptography error. The path serves only
// the message.
CoreResult<IdentityKey> unlock_identity_key(std::span<const std::uint8_t> bytes,
                                            const std::filesystem::path& path) {
  auto secret = key_protection::unprotect(bytes);
  if (!secret) {
    return std::unexpected(CoreError::unavailable(
        fmt::format(fmt::runtime(linux_texts::kKeyLocked), path_text(path), secret.error())));
  }
  auto key = crypto::SecretKey::from_bytes(secret->bytes());
  if (!key) {
    return std::unexpected(CoreError::crypto(CryptoError::InvalidPrivateKey));
  }
  return *std::move(key);
}

CoreResult<IdentityKey> ensure_identity_key(const layout::LibraryLayout& layout) {
  GX_TRY(layout::check_library_identity(layout));
  const auto path = identity_key_path(layout);
  // Used after losing a race to create the file. Here a missing file is a plain error, not a
  // reason to generate again, so there is no loop.
  const auto read_existing = [&]() -> CoreResult<IdentityKey> {
    auto bytes = platform::read_file(path, kKeyFileMaxBytes);
    if (!bytes) {
      return std::unexpected(io_error_at(path, bytes.error().error));
    }
    return unlock_identity_key(as_bytes(*bytes), path);
  };
  if (auto bytes = platform::read_file(path, kKeyFileMaxBytes); bytes) {
    return unlock_identity_key(as_bytes(*bytes), path);
  } else if (bytes.error().error != std::errc::no_such_file_or_directory) {
    // Only a missing file may lead to a new key. With any other read error a key may well exist,
    // and replacing it would lose the library's identity.
    return std::unexpected(io_error_at(path, bytes.error().error));
  }

  auto key = crypto::SecretKey::generate();
  if (!key) {
    return std::unexpected(CoreError::crypto(key.error()));
  }
  const std::vector<std::uint8_t> blob = GX_TRY(key_protection::protect(key->bytes()));
  const std::filesystem::path temporary = GX_TRY(layout::temporary_beside(path));
  // The protected key is written in full under a temporary name first, so a failed write leaves no
  // partial file at the final path.
  GX_TRY(layout::write_file_synced(temporary, blob));
  // A failed move can still have put the file in place, which the moved flag tells. The cleanup's
  // own result is ignored so that the move's error decides what happens next.
  if (auto moved = platform::move_file(temporary, path); !moved) {
    (void)platform::remove_file(temporary);
    if (!moved.error().moved) {
      if (moved.error().error == std::errc::file_exists) {
        // Another thread or process made the key meanwhile: its key is the library's.
        return read_existing();
      }
      // Nothing reached the final path, so the generated key is dropped and must not be returned.
      return std::unexpected(io_error_at(path, moved.error().error));
    }
    // The key lies in place, so it is the library's.
    log::warn(kLogTarget, "identity.key moved into place, but finishing the move failed",
              {{"path", path}, {"error", io_error_at(moved.error().path, moved.error().error)}});
  }
  log::info(kLogTarget, "created the library's key pair (identity.key)",
            {{"library", uuid_text(layout.library_id)}});
  return *std::move(key);
}

CoreResult<IdentityKey> read_identity_key(const layout::LibraryLayout& layout) {
  GX_TRY(layout::check_library_identity(layout));
  const auto path = identity_key_path(layout);
  auto bytes = platform::read_file(path, kKeyFileMaxBytes);
  if (!bytes) {
    // A missing key gets its own message as an unavailable library; other failures keep their
    // system error.
    if (bytes.error().error == std::errc::no_such_file_or_directory) {
      return std::unexpected(CoreError::unavailable(fmt::format("{} is missing", path_text(path))));
    }
    return std::unexpected(io_error_at(path, bytes.error().error));
  }
  return unlock_identity_key(as_bytes(*bytes), path);
}

std::string mac_hex(const IndexMacKey& key, std::string_view text) {
  return hash::to_hex(crypto::hmac_start(key.key(), hash::bytes_of(text)).finish());
}

// Takes the MAC as hex text, the form mac_hex writes.
bool mac_checks(const IndexMacKey& key, std::string_view text, std::string_view mac) {
  return crypto::hmac_verify_hex(key.key(), hash::bytes_of(text), mac);
}

// The derivation is deterministic, so the key can be recomputed whenever needed. The library id is
// an input, so the same private key gives different MAC keys for different libraries.
IndexMacKey index_mac_key(const IdentityKey& key, std::string_view library_id) {
  return IndexMacKey(crypto::hkdf_sha256(crypto::Key32(key.bytes()), hash::bytes_of(library_id),
                                         hash::bytes_of(kIndexMacLabel)));
}

// True when the file can be read and unprotected; the content is not checked for being a valid
// key.
bool identity_key_opens_here(const layout::LibraryLayout& layout) {
  auto bytes = platform::read_file(identity_key_path(layout), kKeyFileMaxBytes);
  return bytes && key_protection::unprotect(as_bytes(*bytes)).has_value();
}

// Not the opposite of identity_key_opens_here: when the file is missing or unreadable, both return
// false. True means that the bytes were read but could not be unprotected here.
bool identity_key_from_another_pc(const layout::LibraryLayout& layout) {
  auto bytes = platform::read_file(identity_key_path(layout), kKeyFileMaxBytes);
  return bytes && !key_protection::unprotect(as_bytes(*bytes)).has_value();
}

}  // namespace glimmerbox_core::identity
