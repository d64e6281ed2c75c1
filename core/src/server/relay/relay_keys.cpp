/*
 * Keeps two protected files in the library's metadata folder: one holds a hex secret, the other an
 * account as JSON. Reading runs the stored bytes through key_protection::unprotect and then checks
 * the form of what comes out, so a file that opens may still be refused. Writing goes the other
 * way: protect, write a synced temporary beside the target, then put it in place under its final
 * name. The secret never displaces a file already there, while the account does. Failures around
 * the secret come back as errors; reading the account turns them into none.
 */
#include "core/src/server/relay/relay_keys.h"

#include <openssl/crypto.h>

#include <array>
#include <cstdint>

#include <fmt/core.h>

#include "core/src/base/try.h"
#include "core/src/base/utf8.h"
#include "core/src/crypto.h"
#include "core/src/hash.h"
#include "core/src/key_protection.h"
#include "core/src/linux_texts.h"
#include "core/src/log.h"
#include "core/src/platform/files.h"
#include "core/src/server/relay/relay.h"

namespace glimmerbox_core::server::relay {

namespace {

// The length is compared first, so only text of the right size is decoded. With chars at 64, 65
// digits fail on size, and 64 times 'A' fails in the decoder, which takes lowercase only.
bool is_lower_hex_of(std::string_view text, std::size_t chars) {
  return text.size() == chars && hash::decode_hex(text).has_value();
}

CoreResult<std::string> read_relay_key(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path, kRelayKeyFileMaxBytes);
  if (!bytes) {
    return std::unexpected(io_error_at(path, bytes.error().error));
  }
  return load_relay_key(hash::bytes_of(*bytes), path);
}

}  // namespace

json::Read<Account> Account::from_json(const json::Json& value) {
  if (value.is_array()) {
    // The array form goes by position and needs both elements; only the object form may leave the
    // token out.
    if (value.size() != 2) {
      return std::unexpected(
          fmt::format("invalid length {}, expected struct Account with 2 elements", value.size()));
    }
    return Account{GX_TRY(json::read<std::string>(value[0])),
                   GX_TRY(json::read<std::string>(value[1]))};
  }
  Account account;
  account.email = GX_TRY(json::field<std::string>(value, "email"));
  // A missing token becomes empty, which load_account then refuses, since 0 characters aren't 64.
  account.token = GX_TRY(json::field<std::optional<std::string>>(value, "token")).value_or("");
  return account;
}

std::string account_json(const Account& account) {
  json::OrderedJson out;
  out["email"] = account.email;
  if (!account.token.empty()) {
    out["token"] = account.token;
  }
  return json::dump_compact(out);
}

std::filesystem::path relay_key_path(const layout::LibraryLayout& layout) {
  return layout::metadata_dir(layout.root) / layout::kRelayKeyFile;
}

std::filesystem::path account_key_path(const layout::LibraryLayout& layout) {
  return layout::metadata_dir(layout.root) / layout::kAccountKeyFile;
}

CoreResult<std::string> load_relay_key(std::span<const std::uint8_t> bytes,
                                       const std::filesystem::path& path) {
  // Failing to open and opening to the wrong content are told apart: the first gives the locked
  // text, the second "is damaged".
  auto secret = key_protection::unprotect(bytes);
  if (!secret) {
    return std::unexpected(CoreError::unavailable(
        fmt::format(fmt::runtime(linux_texts::kRelayKeyLocked), path_text(path), secret.error())));
  }
  const std::string_view text(reinterpret_cast<const char*>(secret->bytes().data()),
                              secret->bytes().size());
  if (!utf8::is_valid(text) || !is_lower_hex_of(text, kRelaySecretChars)) {
    return std::unexpected(CoreError::unavailable(fmt::format("{} is damaged", path_text(path))));
  }
  return std::string(text);
}

CoreResult<std::string> ensure_relay_key(const layout::LibraryLayout& layout) {
  GX_TRY(layout::check_library_identity(layout));
  const std::filesystem::path path = relay_key_path(layout);
  if (auto bytes = platform::read_file(path, kRelayKeyFileMaxBytes); bytes) {
    return load_relay_key(hash::bytes_of(*bytes), path);
  } else if (bytes.error().error != std::errc::no_such_file_or_directory) {
    // Only a missing file leads on to making a secret. After another read error a key may still
    // exist, so making one here could put a second secret in use.
    return std::unexpected(io_error_at(path, bytes.error().error));
  }

  // 64 / 2 = 32 bytes, each written as two hex digits, give the 64 characters that load_relay_key
  // demands.
  std::array<std::uint8_t, kRelaySecretChars / 2> random{};
  const auto drawn = crypto::random_bytes(random);
  std::string secret = hash::to_hex(random);
  OPENSSL_cleanse(random.data(), random.size());
  // Checked only after the wipe, so the raw bytes are cleared whether or not the draw succeeded.
  if (!drawn) {
    return std::unexpected(CoreError::crypto(drawn.error()));
  }
  const std::vector<std::uint8_t> blob = GX_TRY(key_protection::protect(hash::bytes_of(secret)));
  // A name of its own for each maker: of two makers at once, the one whose move fails must not
  // have changed the file the other moves into place.
  const std::filesystem::path temporary = GX_TRY(layout::temporary_beside(path));
  GX_TRY(layout::write_file_synced(temporary, blob));
  if (auto moved = platform::move_file(temporary, path); !moved) {
    (void)platform::remove_file(temporary);
    // The flag tells whether the file reached its final name before the error. If not, this
    // maker's secret isn't on disk and must not be returned.
    if (!moved.error().moved) {
      if (moved.error().error == std::errc::file_exists) {
        // Another start made it meanwhile: its secret is the library's.
        OPENSSL_cleanse(secret.data(), secret.size());
        return read_relay_key(path);
      }
      return std::unexpected(io_error_at(path, moved.error().error));
    }
    // The file lies in place, so its secret is the library's.
    log::warn(kLogTarget, "relay.key moved into place, but finishing the move failed",
              {{"path", path}, {"error", io_error_at(moved.error().path, moved.error().error)}});
  }
  log::info(kLogTarget, "created the library's relay secret (relay.key)");
  return secret;
}

std::optional<Account> load_account(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path, kRelayKeyFileMaxBytes);
  if (!bytes) {
    return std::nullopt;
  }
  auto opened = key_protection::unprotect(hash::bytes_of(*bytes));
  if (!opened) {
    return std::nullopt;
  }
  const std::string_view text(reinterpret_cast<const char*>(opened->bytes().data()),
                              opened->bytes().size());
  auto account = json::parse_as<Account>(text);
  // An account saved without a token parses well but counts as none here.
  if (!account || !is_lower_hex_of(account->token, kAccountTokenChars)) {
    return std::nullopt;
  }
  return *std::move(account);
}

std::optional<Account> load_library_account(const layout::LibraryLayout& layout) {
  return load_account(account_key_path(layout));
}

CoreResult<void> save_account(const layout::LibraryLayout& layout, const Account& account) {
  GX_TRY(layout::check_library_identity(layout));
  const std::filesystem::path path = account_key_path(layout);
  const std::string text = account_json(account);
  const std::vector<std::uint8_t> blob = GX_TRY(key_protection::protect(hash::bytes_of(text)));
  const std::filesystem::path temporary = GX_TRY(layout::temporary_beside(path));
  GX_TRY(layout::write_file_synced(temporary, blob));
  // Unlike the secret's move, an existing file is expected here and gives way, so the latest save
  // wins.
  if (auto replaced = platform::replace_file(temporary, path); !replaced) {
    return std::unexpected(io_error_at(path, replaced.error().error));
  }
  return {};
}

bool is_header_value(std::string_view text) {
  for (const char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be -61 and fall below 0x20; unsigned
    // it is 195 and passes.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
      return false;
    }
  }
  return true;
}

}  // namespace glimmerbox_core::server::relay
