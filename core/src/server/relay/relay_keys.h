#pragma once
// The files that identify the library to the relay, both in the metadata folder and protected
// for the user who made them (key_protection.h): `relay.key`, the library's relay secret, made
// once and never rewritten; and `account.key`, the relay account saved by a sign-up. Small,
// blocking file work, short enough to run in the relay's own asynchronous code.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/src/error.h"
#include "core/src/json.h"
#include "core/src/layout.h"

namespace glimmerbox_core::server::relay {

// The relay secret: 32 random bytes written as this many lowercase hex characters.
inline constexpr std::size_t kRelaySecretChars = 64;
// An account token that the relay handed out: 32 bytes in lowercase hex.
inline constexpr std::size_t kAccountTokenChars = 64;
// A protected secret of a few hundred bytes; anything far larger isn't a key file.
inline constexpr std::size_t kRelayKeyFileMaxBytes = 64 * 1024;

// The relay account of this library. An empty token is one the relay hasn't given yet.
struct Account {
  std::string email;
  std::string token;
  bool operator==(const Account&) const = default;

  // {"email", "token"}, or [email, token]; "token" may be missing (empty).
  static json::Read<Account> from_json(const json::Json& value);
};

// Compact JSON: {"email": ...} then "token" only when it isn't empty.
[[nodiscard]] std::string account_json(const Account& account);

[[nodiscard]] std::filesystem::path relay_key_path(const layout::LibraryLayout& layout);
[[nodiscard]] std::filesystem::path account_key_path(const layout::LibraryLayout& layout);

// The library's relay secret, made (and relay.key written, logged once) when there is none. Of
// two makers at once both answer the secret that reached the disk first. A relay.key that can't
// be read is Io, one that doesn't open for this user Unavailable with the locked-key text, one
// that opens to anything but the secret's form Unavailable "{} is damaged"; none of these is
// ever replaced. Checks the library's identity first.
[[nodiscard]] CoreResult<std::string> ensure_relay_key(const layout::LibraryLayout& layout);

// The relay secret in the protected bytes of relay.key at `path`.
[[nodiscard]] CoreResult<std::string> load_relay_key(std::span<const std::uint8_t> bytes,
                                                     const std::filesystem::path& path);

// The account saved at `path`; none for a file that is missing, can't be read or opened, isn't an
// account or holds no valid token. Nothing is logged.
[[nodiscard]] std::optional<Account> load_account(const std::filesystem::path& path);
// load_account of the library's account.key.
[[nodiscard]] std::optional<Account> load_library_account(const layout::LibraryLayout& layout);

// Writes the account to account.key, replacing the one there. Checks the library's identity
// first.
[[nodiscard]] CoreResult<void> save_account(const layout::LibraryLayout& layout,
                                            const Account& account);

// True for text that may stand as an HTTP header value: no control character but tab, no DEL.
[[nodiscard]] bool is_header_value(std::string_view text);

}  // namespace glimmerbox_core::server::relay
