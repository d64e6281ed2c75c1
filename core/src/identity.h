#pragma once
// The library's identity key: one P-256 key pair per library, the secret half kept in
// `.glimmerbox/identity.key`, protected for the user who made it. Phones pair with its public
// half and agree their keys with it; the IndexMacKey that signs the index's rows and the removal
// files is derived from it.
//
// All operations are blocking; each of them but the two key-file probes and the two pure ones
// checks the library's identity first.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/src/crypto.h"
#include "core/src/error.h"
#include "core/src/layout.h"

namespace glimmerbox_core::identity {

// The HKDF info label of the index MAC key: the same in every installation, or no library
// would verify its own rows elsewhere.
inline constexpr std::string_view kIndexMacLabel = "glimmerbox-index-mac-v1";
// The domain labels mixed into the MACs made with the index MAC key, one per kind of signed
// record, so that a MAC of one kind never checks as another. Part of the library's file format:
// never change one.
inline constexpr std::string_view kDeviceMacLabel = "device-mac";
inline constexpr std::string_view kPairingTokenMacLabel = "pairing-token-mac";
inline constexpr std::string_view kRemovedItemsMacLabel = "removed-items-mac";
inline constexpr std::string_view kRemovedPhonesMacLabel = "removed-phones-mac";
static_assert(kDeviceMacLabel.size() == 10 && kPairingTokenMacLabel.size() == 17 &&
              kRemovedItemsMacLabel.size() == 17 && kRemovedPhonesMacLabel.size() == 18);
inline constexpr std::string_view kIdentityKeyFile = "identity.key";
// A protected 32-byte scalar is 64 bytes; anything far larger isn't a key file.
inline constexpr std::size_t kKeyFileMaxBytes = 64 * 1024;

// The secret P-256 scalar; overwritten with zeros when it goes.
using IdentityKey = crypto::SecretKey;

// The key of every MAC in the index and the removal files. Held in memory only.
class IndexMacKey {
 public:
  explicit IndexMacKey(crypto::Key32 key) : key_(std::move(key)) {}
  [[nodiscard]] const crypto::Key32& key() const { return key_; }

 private:
  crypto::Key32 key_;
};

// The lowercase hex HMAC-SHA256 of a text under the key: the MAC of a signed row or file.
[[nodiscard]] std::string mac_hex(const IndexMacKey& key, std::string_view text);
// Whether `mac` is exactly that MAC (lowercase hex); compared in constant time.
[[nodiscard]] bool mac_checks(const IndexMacKey& key, std::string_view text, std::string_view mac);

[[nodiscard]] std::filesystem::path identity_key_path(const layout::LibraryLayout& layout);

// The library's key, made (and its file written) when the library has none. Of two makers at
// once, the key that reached the disk first wins and both answer it.
[[nodiscard]] CoreResult<IdentityKey> ensure_identity_key(const layout::LibraryLayout& layout);

// The existing key; Unavailable when there is no key file. Never makes one.
[[nodiscard]] CoreResult<IdentityKey> read_identity_key(const layout::LibraryLayout& layout);

// The key in a key file's bytes. Unavailable with the can't-be-unlocked text (naming `path`)
// when they don't open for this user; Crypto(InvalidPrivateKey) when what opens isn't a key.
[[nodiscard]] CoreResult<IdentityKey> unlock_identity_key(std::span<const std::uint8_t> bytes,
                                                          const std::filesystem::path& path);

// HKDF-SHA256 of the scalar, salted with the library id's 36-character text.
[[nodiscard]] IndexMacKey index_mac_key(const IdentityKey& key, std::string_view library_id);

// Whether the key file exists and opens for this user. Doesn't check the library's identity or
// look at what opens.
[[nodiscard]] bool identity_key_opens_here(const layout::LibraryLayout& layout);

// Whether the key file exists and reads but doesn't open for this user: the keys were made on
// another PC or by another user. A missing or unreadable file gives false.
[[nodiscard]] bool identity_key_from_another_pc(const layout::LibraryLayout& layout);

}  // namespace glimmerbox_core::identity
